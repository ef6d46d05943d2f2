#pragma once

// Whether the main window starts out of sight, and its icon.
//
// The window stays hidden after a login launch with the start-minimized
// preference, and stays out of sight after a restart that followed an unseen
// collapse of the web engine; otherwise it is shown once the interface has
// painted its splash (or the fallback timer fires). The decision is a pure
// table (`decide_start_visibility`); `apply_start_visibility` carries it out
// on the main window and hands back the two splash flags.
//
// Thread-safety: apply_start_visibility and set_main_window_icon run on the
// GTK main thread inside the setup hook. The hidden-at-login flag it sets is
// the process-wide one of show_main_window.h.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "app_context/app_config.h"
#include "crash_report/render_policy.h"
#include "app/main_window.h"
#include "desktop/show_main_window.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kCollapseHiddenBreadcrumb =
    "setup: restarted after an unseen engine collapse, window stays hidden";
inline constexpr std::string_view kCollapseMinimizedBreadcrumb =
    "setup: restarted after an unseen engine collapse, window stays minimized";
inline constexpr std::string_view kAutostartHiddenBreadcrumb =
    "setup: start_minimized=true + autostart launch, window hidden";
inline constexpr std::string_view kManualLaunchBreadcrumb =
    "setup: start_minimized=true but manual launch \xE2\x80\x94 window stays hidden until splash paints";

struct StartVisibility {
  bool hide_now = false;
  bool stay_hidden = false;
  // Written only when the window was found (and, for a hiding row, hidden).
  std::optional<std::string_view> breadcrumb;
};

// The first matching row of the start-up visibility table. `is_autostart_launch`
// is asked only when start-minimized is on and no collapse restart applies.
[[nodiscard]] StartVisibility decide_start_visibility(CollapseRestartWindow collapse, bool start_minimized,
                                                      const std::function<bool()>& is_autostart_launch);

struct StartVisibilityInputs {
  CollapseRestartWindow collapse = CollapseRestartWindow::kNone;
  // Reads `start_minimized` from the start-up preferences (and refreshes the
  // close-quits flag); a missing or unreadable record counts as off.
  std::function<bool()> read_start_minimized;
  std::function<bool()> is_autostart_launch;
};

// Decides, hides the main window when the decision says so (setting the
// hidden-at-login flag, the row's breadcrumb and "Main window hidden at
// startup"), writes the breadcrumb of a row that does not hide, and returns the
// stay-hidden flag with the decision's value and a fresh already-shown flag.
// Without a main window nothing is hidden or written; the decision still holds.
[[nodiscard]] SplashFlags apply_start_visibility(const shell::App& app, const StartVisibilityInputs& inputs);

// The production inputs: `startup.json` of the application data directory and
// the process's own arguments.
[[nodiscard]] StartVisibilityInputs process_start_visibility_inputs(const shell::App& app,
                                                                    CollapseRestartWindow collapse);

// Sets the built-in application icon on the main window. An icon that cannot be
// made is skipped silently; one the window refuses is logged as a warning.
void set_main_window_icon(const shell::App& app, const WindowIcon& icon);

} // namespace vorn
