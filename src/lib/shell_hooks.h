#pragma once

// The hooks process entry installs on the window shell besides the setup
// hook: page loads, window events and the studio scheme. They are the places
// where the page-reload resets, the close-to-tray rule and the studio window
// go; for now they leave the shell's defaults in force.
//
// Thread-safety: called by the shell on the main thread.

#include <string_view>

#include "vorn/shell/app.h"
#include "vorn/shell/assets.h"

namespace vorn {

inline constexpr std::string_view kStudioScheme = "vornstudio";

void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event);

void on_window_event(const shell::WebviewWindow& window, shell::WindowEvent& event);

// Answers 404 until the studio window serves its pages.
[[nodiscard]] shell::AssetResponse studio_scheme_handler(const shell::AssetRequest& request);

} // namespace vorn
