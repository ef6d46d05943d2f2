#include "app/devtools_gate_plugin.h"

#include <string>

#include <webkit2/webkit2.h>

namespace vorn {

void ShellDevtoolsWebview::set_developer_extras(bool enabled) { (void)webview_.set_devtools_enabled(enabled); }

void ShellDevtoolsWebview::show_inspector() {
  if (WebKitWebView* view = webview_.native()) webkit_web_inspector_show(webkit_web_view_get_inspector(view));
}

shell::Plugin devtools_gate_plugin() {
  shell::Plugin plugin;
  plugin.name = kDevtoolsGatePluginName;
  plugin.on_webview_created = [](const shell::Webview& webview) {
    ShellDevtoolsWebview view(webview);
    process_devtools_gate().on_webview_created(view);
  };
  return plugin;
}

} // namespace vorn
