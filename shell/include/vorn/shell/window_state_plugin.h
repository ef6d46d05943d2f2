#pragma once

// The window-state facility: a plugin that gives windows back the size,
// position, maximized state and visibility they had in an earlier run, and
// saves them when the application exits.
//
// The plugin only knows when to act: right after a window is made (before the
// shell first shows it) and when the event loop ends (an exit or a restart).
// What is saved, where, and which windows take part are the application's,
// given as hooks. A window's own webview triggers the restore; child webviews
// never do. A process that ends without its event loop ending (a fatal error,
// a second start handing over to the running instance) saves nothing.
//
// Threads: the plugin's hooks run on the main thread, the exit save while
// every window still exists.

#include <functional>
#include <string_view>

#include "vorn/shell/app.h"

namespace vorn::shell {

inline constexpr std::string_view kWindowStatePluginName = "window-state";

struct WindowStateHooks {
  // Which windows are restored and saved, by label.
  std::function<bool(std::string_view label)> filter;
  // Applies the saved state to a window the filter admits, just after it was made.
  std::function<void(const WebviewWindow& window)> restore;
  // Saves every window the filter admits; at application exit.
  std::function<void(const App& app)> save_all;
};

// The "window-state" plugin with these hooks.
[[nodiscard]] Plugin window_state_plugin(WindowStateHooks hooks);

} // namespace vorn::shell
