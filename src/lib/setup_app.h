#pragma once

// The setup hook: the application's one-time start-up routine, run by the
// window shell on the main thread when it builds the application. In a fixed
// order it finishes the process-wide preparation, creates the main window
// (the only step whose failure ends the start), and arms the splash listener
// and its fallback timer. The steps of the subsystems that are not in this
// build are named in order and do nothing yet.
//
// Thread-safety: main thread only. It starts work for later and waits for
// none of it.

#include <optional>
#include <string>

#include "app_context/app_config.h"
#include "command_table/command_dispatcher.h"
#include "crash_report/render_policy.h"
#include "vorn/shell/app.h"
#include "window_frame/window_frame.h"

namespace vorn {

inline constexpr std::string_view kReloadShortcut = "ctrl+shift+r";

// What process entry fixes and hands to the hook.
struct SetupInputs {
  std::string reload_shortcut = std::string(kReloadShortcut);
  CollapseRestartWindow collapse_restart_window = CollapseRestartWindow::kNone;
  bool software_rendering = false;
  // The numeric locale process entry replaced with "C", when it did.
  std::optional<std::string> previous_numeric_locale;
  WindowFrame launch_frame = WindowFrame::vorn;
  // Starts detached tasks on the async runtime.
  TaskSpawner spawn;
};

// The error is "missing main window config" or the shell's error from
// creating the main window; the shell treats it as fatal.
[[nodiscard]] shell::Result<void> setup_app(shell::App& app, const AppContext& context,
                                            const SetupInputs& inputs);

} // namespace vorn
