#include "vorn/shell/window_config.h"

#include <nlohmann/json.hpp>

namespace vorn::shell {

namespace {

template <class T>
void read(const nlohmann::json& in, const char* key, T& field) {
  if (auto it = in.find(key); it != in.end() && !it->is_null()) it->get_to(field);
}

template <class T>
void read(const nlohmann::json& in, const char* key, std::optional<T>& field) {
  if (auto it = in.find(key); it != in.end() && !it->is_null()) field = it->get<T>();
}

template <class T>
void write(nlohmann::json& out, const char* key, const std::optional<T>& field) {
  if (field) out[key] = *field;
}

} // namespace

void to_json(nlohmann::json& out, const WindowConfig& c) {
  out = nlohmann::json{
      {"label", c.label},
      {"url", c.url},
      {"title", c.title},
      {"width", c.width},
      {"height", c.height},
      {"center", c.center},
      {"resizable", c.resizable},
      {"maximizable", c.maximizable},
      {"minimizable", c.minimizable},
      {"closable", c.closable},
      {"decorations", c.decorations},
      {"visible", c.visible},
      {"focus", c.focus},
      {"focusable", c.focusable},
      {"transparent", c.transparent},
      {"fullscreen", c.fullscreen},
      {"maximized", c.maximized},
      {"alwaysOnTop", c.always_on_top},
      {"skipTaskbar", c.skip_taskbar},
      {"shadow", c.shadow},
      {"dragDropEnabled", c.drag_drop_enabled},
      {"devtools", c.devtools},
  };
  write(out, "minWidth", c.min_width);
  write(out, "minHeight", c.min_height);
  write(out, "maxWidth", c.max_width);
  write(out, "maxHeight", c.max_height);
  write(out, "x", c.x);
  write(out, "y", c.y);
  write(out, "userAgent", c.user_agent);
  if (c.background_color) {
    const auto& rgba = *c.background_color;
    out["backgroundColor"] = {rgba.red, rgba.green, rgba.blue, rgba.alpha};
  }
}

void from_json(const nlohmann::json& in, WindowConfig& c) {
  if (!in.is_object()) throw nlohmann::json::type_error::create(302, "a window record must be an object", &in);
  read(in, "label", c.label);
  read(in, "url", c.url);
  read(in, "title", c.title);
  read(in, "width", c.width);
  read(in, "height", c.height);
  read(in, "minWidth", c.min_width);
  read(in, "minHeight", c.min_height);
  read(in, "maxWidth", c.max_width);
  read(in, "maxHeight", c.max_height);
  read(in, "x", c.x);
  read(in, "y", c.y);
  read(in, "center", c.center);
  read(in, "resizable", c.resizable);
  read(in, "maximizable", c.maximizable);
  read(in, "minimizable", c.minimizable);
  read(in, "closable", c.closable);
  read(in, "decorations", c.decorations);
  read(in, "visible", c.visible);
  read(in, "focus", c.focus);
  read(in, "focusable", c.focusable);
  read(in, "transparent", c.transparent);
  read(in, "fullscreen", c.fullscreen);
  read(in, "maximized", c.maximized);
  read(in, "alwaysOnTop", c.always_on_top);
  read(in, "skipTaskbar", c.skip_taskbar);
  read(in, "shadow", c.shadow);
  read(in, "dragDropEnabled", c.drag_drop_enabled);
  read(in, "userAgent", c.user_agent);
  read(in, "devtools", c.devtools);
  if (auto it = in.find("backgroundColor"); it != in.end() && !it->is_null()) {
    auto parts = it->get<std::array<int, 4>>();
    for (int part : parts) {
      if (part < 0 || part > 255) {
        throw nlohmann::json::out_of_range::create(406, "backgroundColor parts must be 0 to 255", &*it);
      }
    }
    auto byte = [](int part) { return static_cast<std::uint8_t>(part); };
    c.background_color = Rgba{byte(parts[0]), byte(parts[1]), byte(parts[2]), byte(parts[3])};
  }
}

Result<WindowConfig> parse_window_config(const nlohmann::json& in) {
  try {
    return in.get<WindowConfig>();
  } catch (const nlohmann::json::exception& error) {
    return make_error(std::string("Invalid window record: ") + error.what());
  }
}

} // namespace vorn::shell
