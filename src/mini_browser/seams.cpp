#include "mini_browser/seams.h"

#include "mini_browser/last_user_input.h"
#include "records/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

void mini_browser_page_load_hook(const shell::App& app) { close_all_mini_browsers(app); }
void mini_browser_tray_hook(const shell::App& app, std::string_view label) { mini_browser_show_hook(app, label); }
void watch_browser_focus_clicks(const shell::App& app) {
  auto main = app.webview("main");
  if (!main) return;
  auto watched = app.run_on_main_thread_wait([view = *main] {
    if (WebKitWebView* native = view.native()) watch_user_input(GTK_WIDGET(native));
  });
  if (!watched) VORN_WARN("vorn_desktop", "could not watch clicks for browser focus", {"error", watched.error()});
}

} // namespace vorn
