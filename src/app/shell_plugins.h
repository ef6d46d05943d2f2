#pragma once

// The window shell's plugins, in the order they are registered. Each carries
// its page script from the global script API (the wrapper that puts its
// functions on window.__VORN__). The single-instance, deep-link and
// global-shortcut plugins are the shell's own facilities with this
// application's settings. Plugins whose subsystem is not in this build
// are registered by name with their page script and answer no command yet, so
// the page API is complete and every call of theirs is answered
// "Command ... not found" rather than hanging.
//
// Thread-safety: built on the main thread while the shell is assembled.

#include <array>
#include <string_view>
#include <vector>

#include "desktop/window_state.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::array<std::string_view, 14> kShellPluginOrder = {
    "single-instance",
    "shell",
    "notification",
    "updater",
    "process",
    "deep-link",
    "global-shortcut",
    "vorn-devtools-gate",
    "vorn-webview-privacy",
    "window-state",
    "fs",
    "dialog",
    "screenshots",
    "autostart",
};

// The plugins in registration order. The window-state facility applies the
// flags this start allows (`registration_window_state_flags`).
[[nodiscard]] std::vector<shell::Plugin> startup_plugins(WindowStateFlags window_state_flags = kAllWindowStateFlags);

} // namespace vorn
