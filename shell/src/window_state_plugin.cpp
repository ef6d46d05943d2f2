#include "vorn/shell/window_state_plugin.h"

#include <memory>
#include <utility>

namespace vorn::shell {

Plugin window_state_plugin(WindowStateHooks hooks) {
  auto shared = std::make_shared<const WindowStateHooks>(std::move(hooks));
  Plugin plugin;
  plugin.name = std::string(kWindowStatePluginName);
  plugin.on_exit = [shared](const App& app) {
    if (shared->save_all) shared->save_all(app);
  };
  plugin.on_webview_created = [shared](const Webview& webview) {
    if (!shared->restore) return;
    auto window = webview.window();
    // Only a window's own webview stands for the window.
    if (!window || window->label() != webview.label()) return;
    if (shared->filter && !shared->filter(window->label())) return;
    shared->restore(*window);
  };
  return plugin;
}

} // namespace vorn::shell
