#include "app/shell_plugins.h"

#include <string>

#include "app_context/page_scripts.h"
#include "app/devtools_gate_plugin.h"
#include "app/deep_link.h"
#include "app/single_instance.h"
#include "update/plugin.h"
#include "vorn/shell/global_shortcut.h"
#include "vorn/shell/window_state_plugin.h"

namespace vorn {

namespace {

// The wrapper script of a plugin, or "" for a plugin that has none.
[[nodiscard]] std::string page_script_of(std::string_view plugin) {
  for (const auto& script : global_script_api()) {
    if (!script.plugin.empty() && script.plugin == plugin) return std::string(script.text);
  }
  return {};
}

} // namespace

std::vector<shell::Plugin> startup_plugins(WindowStateFlags window_state_flags) {
  std::vector<shell::Plugin> plugins;
  plugins.reserve(kShellPluginOrder.size());
  for (std::string_view name : kShellPluginOrder) {
    shell::Plugin plugin;
    if (name == "single-instance") {
      plugin = make_single_instance_plugin();
    } else if (name == "deep-link") {
      plugin = make_deep_link_plugin();
    } else if (name == "global-shortcut") {
      plugin = shell::global_shortcut_plugin();
    } else if (name == kDevtoolsGatePluginName) {
      plugin = devtools_gate_plugin();
    } else if (name == "updater") {
      plugin = make_updater_plugin();
    } else if (name == shell::kWindowStatePluginName) {
      plugin = make_window_state_plugin(window_state_flags);
    }
    plugin.name = std::string(name);
    plugin.page_script = page_script_of(name);
    if (name == "vorn-webview-privacy") {
      // Nothing to do for a new webview on this platform: the hook takes it and lets go.
      plugin.on_webview_created = [](const shell::Webview&) {};
    }
    plugins.push_back(std::move(plugin));
  }
  return plugins;
}

} // namespace vorn
