#pragma once

// Window state persistence: the size, position, maximized state and visibility
// of the main window and of the pop-out windows the user arranges survive a
// restart through `.window-state.json` in the application configuration
// directory (one record per window label). Besides the saves of the window-state
// facility at creation and exit, a debounced save follows the user's moves,
// resizes and close requests: at most one is under way at any time, 1.5 s after
// the event that started it, and none before the bounds guard has seen the main
// window on screen once.
//
// The window shell's window-state facility is configured here too
// (make_window_state_plugin): it restores a tracked window's saved state when
// the window is made and saves every tracked window when the application
// exits, both through the one file format below.
//
// Thread-safety: is_tracked_window_label and the file functions may be called
// from any thread (the file ones block on disk); the functions taking windows
// or the application run on the main thread. WindowStateSaveScheduler:
// schedule() from the main thread's window-event hook (or any thread); its
// deferred wait runs on a detached thread `vorn-window-state`; save_now() runs
// on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/threads.h"
#include "crash_report/render_policy.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"
#include "vorn/shell/app.h"
#include "vorn/shell/paths.h"

namespace vorn {

inline constexpr const char* kWindowStateFileName = ".window-state.json";
inline constexpr const char* kWindowStateThreadName = "vorn-window-state";
inline constexpr std::chrono::milliseconds kWindowStateSaveDelay{1500};

// True for `main`, `stream-pip-viewer`, `theater-popout-viewer` and any label
// beginning with `dm-popout-` or `chat-popout-` (the bare prefix counts).
// Byte-exact and case-sensitive.
[[nodiscard]] bool is_tracked_window_label(std::string_view label);

// Which parts of a window's state a save or restore covers.
struct WindowStateFlags {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;

  bool operator==(const WindowStateFlags&) const = default;
};

// Everything: the flags of the program's own saves.
inline constexpr WindowStateFlags kAllWindowStateFlags{};

// The flags given to the facility at registration: visibility only when this
// start did not follow an unseen engine collapse with the main window hidden
// or minimized (the start-up visibility decision rules then).
[[nodiscard]] WindowStateFlags registration_window_state_flags(CollapseRestartWindow collapse);

// One window's saved state. Sizes and positions are in logical pixels.
struct WindowStateRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = true;

  bool operator==(const WindowStateRecord&) const = default;
};

constexpr auto json_describe(const WindowStateRecord*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<WindowStateRecord>(
      "WindowStateRecord", core::UnknownFields::skip,
      json_field("width", &WindowStateRecord::width, Presence::defaulted),
      json_field("height", &WindowStateRecord::height, Presence::defaulted),
      json_field("x", &WindowStateRecord::x, Presence::defaulted),
      json_field("y", &WindowStateRecord::y, Presence::defaulted),
      json_field("maximized", &WindowStateRecord::maximized, Presence::defaulted),
      json_field("visible", &WindowStateRecord::visible, Presence::defaulted));
}

// The file: one JSON object, window label -> record.
using WindowStateMap = std::map<std::string, WindowStateRecord>;

// The saved records of tracked labels; empty when the file is missing or not a
// valid state file (nothing is restored then).
[[nodiscard]] WindowStateMap read_window_state_file(const std::filesystem::path& path);

// Replaces the file through a temporary sibling and a rename.
[[nodiscard]] core::Expected<void, std::string> write_window_state_file(
    const std::filesystem::path& path, const WindowStateMap& states);

// `saved` with the parts `flags` covers taken from `observed`; a window without
// a saved record starts from `observed` whole.
[[nodiscard]] WindowStateRecord merge_window_state(const WindowStateRecord* saved,
                                                   const WindowStateRecord& observed,
                                                   WindowStateFlags flags);

// Saves the observed state of the tracked windows among `observed` into the file,
// keeping the other records and the parts `flags` leaves out.
[[nodiscard]] core::Expected<void, std::string> save_window_states(
    const std::filesystem::path& path, const WindowStateMap& observed, WindowStateFlags flags);

// Starts `body` on a detached thread with the given name; false when the thread
// cannot be started.
using core::start_named_detached_thread;

// ---- the live windows (main thread) ----

// `.window-state.json` in the application configuration directory.
[[nodiscard]] core::Expected<std::filesystem::path, std::string> window_state_path(
    const shell::PathResolver& paths);

// The current state of every tracked window of `app`, in logical pixels.
[[nodiscard]] WindowStateMap observe_window_states(const shell::App& app);

// Saves every tracked window of `app` into its state file with `flags`.
[[nodiscard]] core::Expected<void, std::string> save_all_window_states(const shell::App& app,
                                                                       WindowStateFlags flags);

// Applies the parts `flags` covers: size and position, maximizing a window saved
// maximized, and showing a window saved visible. A restore never hides a window:
// one the program makes visible was asked for just now.
void apply_window_state(const shell::WebviewWindow& window, const WindowStateRecord& saved,
                        WindowStateFlags flags);

// Applies the record `file` holds for the window's label; false when there is none.
bool restore_window_state(const shell::WebviewWindow& window, const std::filesystem::path& file,
                          WindowStateFlags flags);

// The window shell's "window-state" plugin of this program: the file
// `.window-state.json` of `paths`, the tracked labels, and `flags` (the
// registration flags) for the restore at creation and the save at exit.
[[nodiscard]] shell::Plugin make_window_state_plugin(WindowStateFlags flags,
                                                     shell::PathResolver paths = shell::PathResolver());

// The debounced save. Holds the pending flag; the deferred thread keeps the
// scheduler alive through its own reference.
class WindowStateSaveScheduler : public std::enable_shared_from_this<WindowStateSaveScheduler> {
 public:
  struct Hooks {
    // Posts a closure to the main thread; the shell's error text when the
    // event loop cannot be reached.
    std::function<core::Expected<void, std::string>(std::function<void()>)> post_to_main;
    // Saves every tracked window with all four flags; runs on the main thread.
    std::function<core::Expected<void, std::string>()> save_all;
    // Starts the deferred thread; start_named_detached_thread when empty.
    std::function<bool(const char* name, std::function<void()> body)> start_thread;
  };

  // `bounds_checked`: the main-window bounds checked flag of the bounds guard.
  [[nodiscard]] static std::shared_ptr<WindowStateSaveScheduler> create(
      core::Clock& clock, const std::atomic<bool>& bounds_checked, Hooks hooks);

  // A resize, move or close request of a tracked window: starts the deferred
  // save unless one is pending or the main window was never seen on screen.
  void schedule();

  // Main thread: saves, clears the pending flag, logs a failure at debug level.
  void save_now();

  [[nodiscard]] bool pending() const { return pending_.load(); }

 private:
  WindowStateSaveScheduler(core::Clock& clock, const std::atomic<bool>& bounds_checked, Hooks hooks);
  void wait_and_post(core::Clock::time_point deadline);

  core::Clock& clock_;
  const std::atomic<bool>& bounds_checked_;
  Hooks hooks_;
  std::atomic<bool> pending_{false};
};

// Where the program's own saves find the application: empty until the shell
// has been built.
using AppSource = std::function<std::optional<shell::App>()>;

// The program's debounced saves of one run: the deferred save posts to the
// application's main thread and saves every tracked window with all four
// flags. `start_thread` as in Hooks. The scheduler keeps `clock` alive.
[[nodiscard]] std::shared_ptr<WindowStateSaveScheduler> make_window_state_saves(
    AppSource app, core::ClockPtr clock, const std::atomic<bool>& bounds_checked,
    std::function<bool(const char* name, std::function<void()> body)> start_thread = {});

} // namespace vorn
