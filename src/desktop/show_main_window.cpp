#include "desktop/show_main_window.h"

#include <gtk/gtk.h>

#include "app_context/app_config.h"
#include "desktop/bounds_guard.h"
#include "media_windows/seams.h"
#include "mini_browser/seams.h"

namespace vorn {

namespace {

// A question that cannot be answered counts as not minimized.
[[nodiscard]] bool is_minimized(GtkWindow* window) {
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

} // namespace

std::atomic<bool>& hidden_at_login_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void show_main_window(const shell::App& app) {
  hidden_at_login_flag().store(false);
  if (!app.on_main_thread()) {
    app.run_on_main_thread([app] { show_main_window(app); });
    return;
  }
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // A question that fails counts as visible.
  auto visible = window->is_visible();
  const bool shown = !visible || *visible;
  GtkWindow* native = window->gtk_window();
  const bool minimized = is_minimized(native);
  if (shown && !minimized) {
    (void)window->set_focus();
    return;
  }
  (void)window->show();
  if (minimized && native != nullptr) gtk_window_deiconify(native);
  (void)window->set_focus();
  restore_twitch_windows(app);
  mini_browser_tray_hook(app, kMainWindowLabel);
  (void)app.emit(kWindowShownEvent);
  guard_main_window_bounds(app);
}

} // namespace vorn
