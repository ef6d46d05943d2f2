#pragma once

// Host operations on the application's webview windows as a whole: a logged
// inventory, closing every window but `main`, the native reload of the main
// webview, the deferred idle check after voice ends, the webview memory target
// and where the running executable is installed.
//
// "Webview windows" are the shell's windows that carry their own webview;
// child webviews placed inside another window are never touched.
//
// Threads: every function may be called from any thread. What needs the
// window shell's registry runs on the main thread (at once when called there,
// otherwise posted and waited for); the reload's pause before reloading is a
// one-shot GLib timer on the main loop, so no thread sleeps and the main loop
// keeps running while the page prepares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/runtime.h>
#include <vorn/shell/app.h>

#include "general/shell_diagnostics.h"

namespace vorn {

// The event the main page gets just before its native reload.
inline constexpr std::string_view kPrepareReloadEvent = "vorn-prepare-reload";
// How long the page may prepare between the event and the reload.
inline constexpr std::chrono::milliseconds kReloadPrepareDelay{500};
// How long after voice ends the main window is looked at again.
inline constexpr std::chrono::seconds kIdleCheckDelay{30};

struct MemoryTargetOverride {
  std::string mode;
  bool effective_low = false;

  bool operator==(const MemoryTargetOverride&) const = default;
};

struct InstallationLocation {
  std::string executable_path;
  std::optional<std::string> app_bundle_path;
  bool is_macos = false;
  bool is_mounted_disk_image = false;
  bool is_app_translocated = false;
  bool is_applications_install = false;

  bool operator==(const InstallationLocation&) const = default;
};

// What other subsystems know about the windows; each seam left empty answers
// the "nothing there" default (not hidden to the tray).
struct WebviewManagementSeams {
  std::function<bool(const shell::App&)> main_window_tray_hidden;
};

// Installs the seams for the rest of the run (main thread, before the loop
// runs; tests may replace them).
void set_webview_management_seams(WebviewManagementSeams seams);

// The process-wide counter of deferred idle checks: a pending check acts only
// while the counter still holds the value it was started with.
[[nodiscard]] std::atomic<std::uint64_t>& idle_check_generation();
// Advances the counter; the main window's focus changes and close request call
// this so a pending idle check ends without acting.
void advance_idle_check_generation();

// Labels of the webview windows, in registry order. Empty when the main thread
// does not answer in time.
[[nodiscard]] std::vector<std::string> webview_window_labels(const shell::App& app);

// Logs "shell webview inventory" with the labels and the host's memory.
void shell_webview_inventory(const shell::App& app, std::string_view context);

// Emits `vorn-prepare-reload` to `main`, then reloads the main webview on the
// main thread once kReloadPrepareDelay has passed. No main window: a warning
// and nothing else. Returns at once.
void reload_main_webview(const shell::App& app);
// The same with another pause; for tests that need a longer window.
void reload_main_webview(const shell::App& app, std::chrono::milliseconds prepare_delay);

// True while a label belongs to a pop-out the user opened (DM, chat or portal
// pop-outs, not the host's own notification, voice and call HUD windows).
[[nodiscard]] bool is_user_popout_label(std::string_view label);
[[nodiscard]] bool has_user_popout_windows(const shell::App& app);

// Something keeps the application busy without its main window: hidden to the
// tray, a theater or picture-in-picture viewer, or a user pop-out.
[[nodiscard]] bool background_activity_present(const shell::App& app);

// After voice ends: when nothing runs in the background and the main window
// is visible and not focused, advances the generation and starts a deferred
// check (kIdleCheckDelay) on `runtime`; any later advance of the generation
// cancels it. True when a check was started.
bool schedule_idle_check(const shell::App& app, core::Runtime& runtime);

enum class IdleCheckOutcome {
  superseded,           // the generation moved on (focus change, close request)
  background_activity,  // something keeps the application busy
  no_main_window,
  hidden,               // the main window is not visible
  checked,              // visible: looked at; the Linux build takes no action
};

// What the deferred check does once its wait is over.
IdleCheckOutcome run_idle_check(const shell::App& app, std::uint64_t generation);

// The decision of webview_memory_target_override, apart from the window queries.
// `main_focused` absent: no main window (counts as focused).
[[nodiscard]] core::Expected<MemoryTargetOverride, std::string> memory_target_override(
    std::string_view mode, bool main_focused, bool tray_hidden);

// The nearest of `path` and its ancestors whose name has the extension "app"
// (any case), with backslashes turned into "/"; absent when none has.
[[nodiscard]] std::optional<std::string> app_bundle_path(std::string_view path);

// ---- command bodies ----

// Asks every webview window except `main` to close (always queued for the main
// thread) and answers a fresh system report made from `report`.
[[nodiscard]] ShellDiagnostics close_orphan_shell_webviews(
    const shell::App& app, const std::function<ShellDiagnostics()>& report);
void reload_main_webview_cmd(const shell::App& app);
[[nodiscard]] core::Expected<MemoryTargetOverride, std::string> webview_memory_target_override(
    const shell::App& app, std::string_view mode);
[[nodiscard]] core::Expected<InstallationLocation, std::string> desktop_installation_location();

constexpr auto json_describe(const MemoryTargetOverride*) {
  using core::json_field;
  using R = MemoryTargetOverride;
  return core::json_record<R>("MemoryTargetOverride", core::UnknownFields::skip, json_field("mode", &R::mode),
                              json_field("effective_low", &R::effective_low));
}

constexpr auto json_describe(const InstallationLocation*) {
  using core::json_field;
  using R = InstallationLocation;
  return core::json_record<R>(
      "InstallationLocation", core::UnknownFields::skip, json_field("executable_path", &R::executable_path),
      json_field("app_bundle_path", &R::app_bundle_path), json_field("is_macos", &R::is_macos),
      json_field("is_mounted_disk_image", &R::is_mounted_disk_image),
      json_field("is_app_translocated", &R::is_app_translocated),
      json_field("is_applications_install", &R::is_applications_install));
}

} // namespace vorn
