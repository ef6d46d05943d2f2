#include "desktop/show_main_window.h"

#include <gtk/gtk.h>

#include "desktop/bounds_guard.h"
#include "records/desktop_log.h"
#include "app_context/app_config.h"
#include "vorn/core/log.h"

namespace vorn {

std::atomic<bool>& hidden_at_login_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void show_main_window(const shell::App& app) {
  hidden_at_login_flag().store(false);
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    VORN_WARN(kDesktopLogTarget, "Could not show the main window", {"error", "main window not found"});
    return;
  }
  if (auto shown = window->show(); !shown) {
    VORN_WARN(kDesktopLogTarget, "Could not show the main window", {"error", shown.error()});
  }
  if (GtkWindow* native = window->gtk_window()) gtk_window_deiconify(native);
  if (auto focused = window->set_focus(); !focused) {
    VORN_WARN(kDesktopLogTarget, "Could not focus the main window", {"error", focused.error()});
  }
  guard_main_window_bounds(app);
  if (auto emitted = app.emit(kWindowShownEvent); !emitted) {
    VORN_WARN(kDesktopLogTarget, "Could not announce the shown main window", {"error", emitted.error()});
  }
}

} // namespace vorn
