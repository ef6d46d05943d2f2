#pragma once

// Mini browser: the operations start-up and the shell hooks reach. Those of
// the mini browser itself stand in until the module is built: each logs that
// the service is absent and returns, so callers keep their order and every
// other step runs. `watch_browser_focus_clicks` hooks the main window's web
// view into the last user input stamp.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

void mini_browser_page_load_hook(const shell::App& app);
void mini_browser_window_hook(const shell::App& app, std::string_view label);
void mini_browser_tray_hook(const shell::App& app, std::string_view label);
void mini_browser_window_state_hook(const shell::App& app, std::string_view label);
void watch_browser_focus_clicks(const shell::App& app);

} // namespace vorn
