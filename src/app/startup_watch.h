#pragma once

// Watches the first seconds of a run from outside the web interface, because a
// page that never starts cannot report anything itself:
//
// - the frontend-ready watchdog: when the interface has not completed its
//   frontend-ready handshake 20 s after setup, a breadcrumb and an error record
//   are written and the main window's title says that start-up went wrong (it
//   neither shows, reloads nor closes anything);
// - the start-up clean-up: on a detached thread, deletes the stale start-up
//   diagnostics file and what interrupted updates of this application left in
//   the shared temporary directory.
//
// The splash fallback (1.5 s) lives beside the main window (main_window.h).
//
// Thread-safety: frontend_ready_watchdog blocks the calling thread for the
// whole wait, so it runs on the blocking pool or a thread of its own, never on
// the main thread; its window request is posted to the main thread.
// start_startup_cleanup may be called from any thread and returns at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/clock.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::chrono::seconds kFrontendReadyTimeout{20};
inline constexpr std::string_view kStartupIssueTitle = "Vorn: startup issue detected";
inline constexpr std::string_view kFrontendReadyTimeoutBreadcrumb = "TIMEOUT: frontend-ready NOT received within 20s";
inline constexpr std::string_view kFrontendReadyTimeoutRecord =
    "Frontend-ready handshake not received within 20s; likely pre-frontend webview failure";
inline constexpr const char* kStartupDiagFileName = ".vorn-startup-diag.txt";
inline constexpr std::string_view kUpdaterMarker = "-updater-";

// Waits kFrontendReadyTimeout on `clock`, then reads the flag once: set, it
// ends without a record; not set, it writes the breadcrumb and the error
// record and asks the main window (when there is one) to take the start-up
// issue title. Blocks the calling thread until the wait is over.
void frontend_ready_watchdog(const shell::App& app, std::shared_ptr<const std::atomic<bool>> handshake_received,
                             core::Clock& clock);

// True for "<app_name>-<version>-updater-<suffix>", where the version is a
// non-empty run of ASCII digits and points ending at the first "-updater-",
// and the suffix a non-empty run of ASCII letters, digits, "-" and "_": the
// name of a directory an interrupted update of this application leaves in
// the temporary directory.
[[nodiscard]] bool is_stale_update_name(std::string_view name, std::string_view app_name);

// Deletes from `dir` every stale update directory of `app_name` that belongs
// to `owner`; files under such names stay. The temporary directory is shared with other users, so a symbolic
// link is never followed nor removed, an entry of another owner is left alone,
// and a directory's content is removed through its own descriptor without
// following any link inside it. Errors are ignored.
void remove_stale_update_files(const std::filesystem::path& dir, std::string_view app_name, uid_t owner);

// The temporary directory of the clean-up: TMPDIR when set, else "/tmp".
[[nodiscard]] std::filesystem::path startup_temp_dir();

// The clean-up's work, on the calling thread: deletes `.vorn-startup-diag.txt`
// from `app_data_dir` (when known), then the stale update files of
// `package_name` owned by the effective user from `temp_dir`, then what an
// installation killed part way left around `executable_path` (when known).
void run_startup_cleanup(const std::optional<std::filesystem::path>& app_data_dir,
                         const std::filesystem::path& temp_dir, const std::string& package_name,
                         const std::optional<std::filesystem::path>& executable_path = std::nullopt);

// The running image: the AppImage's path when it runs as one, else this
// process's executable.
[[nodiscard]] std::optional<std::filesystem::path> startup_executable_path();

// Starts run_startup_cleanup on an unnamed detached thread with the
// application data directory and startup_temp_dir(), and returns at once.
void start_startup_cleanup(const shell::App& app, const std::string& package_name);

} // namespace vorn
