#pragma once

// Bringing the main window back into sight: the one way a window kept hidden
// at start (or hidden to the tray) returns, used by the tray, a second start,
// deep links, the window commands and a desktop focus of the hidden window.
//
// The hidden-at-login flag is process-wide: set when the main window starts
// hidden after a launch at login, cleared here whenever the window is shown,
// and read by the window-event hook to ignore focus events meanwhile.
//
// Thread-safety: show_main_window may be called from any thread; the flag is
// an atomic any thread may read.

#include <atomic>
#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kWindowShownEvent = "vorn-window-shown";

[[nodiscard]] std::atomic<bool>& hidden_at_login_flag();

// Clears the hidden-at-login flag. A hidden or minimized `main` is shown,
// unminimized and focused, its followers and child views come back, and
// `vorn-window-shown` and one bounds-guard pass follow; a visible window is
// only focused. Nothing without a main window. Any thread (posted to the main
// thread when called elsewhere).
void show_main_window(const shell::App& app);

} // namespace vorn
