#pragma once

// The gate's reach into the window shell: one shell webview as the gate drives
// it, and the "vorn-devtools-gate" plugin that hands every new webview to the
// process-wide gate.
//
// Thread-safety: ShellDevtoolsWebview is used on the GTK main thread only; the
// plugin's hook runs there too.

#include "app/devtools_gate.h"
#include "vorn/shell/app.h"
#include "vorn/shell/webview.h"

namespace vorn {

class ShellDevtoolsWebview final : public DevtoolsWebview {
 public:
  explicit ShellDevtoolsWebview(shell::Webview webview) : webview_(std::move(webview)) {}
  // A webview that is gone drops the change.
  void set_developer_extras(bool enabled) override;
  void show_inspector() override;

 private:
  shell::Webview webview_;
};

// The plugin "vorn-devtools-gate": a new webview gets the developer extras
// when the process-wide gate is open.
[[nodiscard]] shell::Plugin devtools_gate_plugin();

} // namespace vorn
