#pragma once

// Mini browser: the operations start-up and the shell hooks reach. The page
// load of the main window closes every mini browser; the tray hook brings back
// those anchored to the main window when it is shown again; the window hooks
// are those of browser.h. `watch_browser_focus_clicks` hooks the main window's
// web view into the last user input stamp.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

#include "mini_browser/browser.h"

namespace vorn {

void mini_browser_page_load_hook(const shell::App& app);
void mini_browser_tray_hook(const shell::App& app, std::string_view label);
void watch_browser_focus_clicks(const shell::App& app);

} // namespace vorn
