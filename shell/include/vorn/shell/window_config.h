#pragma once

// The record a webview window (or a child webview) is made from. A plain struct with one
// JSON mapping; JSON keys are the camelCase forms of the fields ("minWidth", "alwaysOnTop",
// "backgroundColor" as [r, g, b, a]). Absent keys keep the defaults below.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vorn/shell/result.h"

namespace vorn::shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
  std::string label = "main";
  // A path inside the application's own origin ("index.html") or an absolute URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // both or neither
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  std::optional<Rgba> background_color;
  std::optional<std::string> user_agent;
  // Developer extras (the inspector) on this webview.
  bool devtools = false;

  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

void to_json(nlohmann::json& out, const WindowConfig& config);
// Throws nlohmann::json::exception on a wrongly typed key; prefer parse_window_config.
void from_json(const nlohmann::json& in, WindowConfig& config);

// The record from JSON, or an error naming the offending key.
[[nodiscard]] Result<WindowConfig> parse_window_config(const nlohmann::json& in);

} // namespace vorn::shell
