#pragma once

// The setup hook: the application's one-time start-up routine, run by the
// window shell on the main thread when it builds the application. In a fixed
// order of 34 steps it finishes the process-wide preparation (session of a
// promoted second instance, rendering record, logging), creates the main
// window (the only step whose failure ends the start), starts the watchers and
// background services, sets up the tray and the window icon, decides whether
// the main window starts hidden, registers the listeners of the interface's
// start-up signals and of deep links, registers the reload shortcut and
// spawns the start-up tasks whose timers guard the first seconds. Every other
// failing step is logged or left as a breadcrumb and the next step runs.
//
// Thread-safety: main thread only. It starts work for later and waits for
// none of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context/app_config.h"
#include "bridge/command_dispatcher.h"
#include "crash_report/render_policy.h"
#include "vorn/core/clock.h"
#include "vorn/shell/app.h"
#include "app/window_frame.h"

namespace vorn {

inline constexpr std::string_view kReloadShortcut = "ctrl+shift+r";
// The kernel keeps the first 15 bytes of a thread name ("vorn-scheme-reg").
inline constexpr const char* kSchemeRegisterThreadName = "vorn-scheme-register";
inline constexpr std::string_view kSetupInventoryContext = "setup after HUD teardown";

// What process entry fixes and hands to the hook.
struct SetupInputs {
  std::string reload_shortcut = std::string(kReloadShortcut);
  CollapseRestartWindow collapse_restart_window = CollapseRestartWindow::kNone;
  bool software_rendering = false;
  // The numeric locale process entry replaced with "C", when it did.
  std::optional<std::string> previous_numeric_locale;
  WindowFrame launch_frame = WindowFrame::vorn;
  // Starts detached tasks on the async runtime. Empty: a detached thread each.
  TaskSpawner spawn;
  // Starts detached work that waits (the frontend-ready watchdog's 20 s) on
  // the runtime's blocking pool. Empty: a detached thread each.
  TaskSpawner spawn_blocking;
  // The clock of the start-up timers on the runtime.
  core::ClockPtr clock = std::make_shared<core::SteadyClock>();
};

// The error is "missing main window config" or the shell's error from
// creating the main window; the shell treats it as fatal.
[[nodiscard]] shell::Result<void> setup_app(shell::App& app, const AppContext& context,
                                            const SetupInputs& inputs);

// Rewrites an existing login-start registration with the current launch
// arguments: asks whether it is enabled, and only then disables and enables
// it again. Each failure is a warning and ends the refresh.
void refresh_autostart_registration(const shell::App& app);

// Sets the tray up the first time it is asked, after setup_app deferred it
// (main thread); nothing when setup_app did not run.
void set_up_tray_once(const shell::App& app);

// Body of the `vorn-scheme-register` thread: registers the deep-link schemes
// with the desktop for this AppImage and records the outcome.
void register_deep_link_scheme(const shell::App& app);

// "1 webview(s) [\"main\"]": the count and the labels of the step-26 breadcrumb.
[[nodiscard]] std::string webview_inventory_text(const std::vector<std::string>& labels);

} // namespace vorn
