#include "window_host.h"

#include "app_core.h"
#include "vorn/window_system/window.h"

namespace vorn::shell::detail {

namespace {

namespace ws = window_system;

ws::WindowAttributes attributes_of(const WindowConfig& config) {
  ws::WindowAttributes attributes;
  attributes.title = config.title;
  attributes.inner_size = ws::LogicalSize<double>{config.width, config.height};
  auto length = [](const std::optional<double>& value) -> std::optional<ws::Length> {
    if (!value) return std::nullopt;
    return ws::LogicalLength{*value};
  };
  attributes.size_constraints.min_width = length(config.min_width);
  attributes.size_constraints.min_height = length(config.min_height);
  attributes.size_constraints.max_width = length(config.max_width);
  attributes.size_constraints.max_height = length(config.max_height);
  if (config.x && config.y) attributes.position = ws::LogicalPosition<double>{*config.x, *config.y};
  attributes.resizable = config.resizable;
  attributes.closable = config.closable;
  attributes.maximized = config.maximized;
  // Shown by the shell once the webview is in place (and the window centred).
  attributes.visible = false;
  attributes.transparent = config.transparent;
  attributes.decorations = config.decorations;
  attributes.always_on_top = config.always_on_top;
  attributes.focused = config.focus;
  attributes.focusable = config.focusable;
  if (config.fullscreen) attributes.fullscreen = ws::BorderlessFullscreen{};
  if (config.background_color) {
    const auto& c = *config.background_color;
    attributes.background_color = ws::RGBA{c.red, c.green, c.blue, c.alpha};
  }
  return attributes;
}

} // namespace

Result<NativeWindow> create_native_window(AppCore& core, const WindowConfig& config) {
  ws::PlatformWindowAttributes platform;
  platform.skip_taskbar = config.skip_taskbar;
  platform.default_vbox = true;
  auto made = ws::create_window(*core.window_target, attributes_of(config), platform);
  if (!made) return make_error("Could not create window " + config.label + ": " + made.error().message);
  std::shared_ptr<ws::Window> handle(std::move(made.value()));
  auto gtk_window = handle->gtk_window();
  auto vbox = handle->default_vbox();
  if (!gtk_window || !vbox || !vbox.value()) return make_error("Could not create window " + config.label + ": no GTK window");
  GtkWindow* window = GTK_WINDOW(gtk_window.value().get());
  g_object_ref(window);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_deletable(window, config.closable);
  return NativeWindow{window, vbox.value()->get(), std::move(handle)};
}

} // namespace vorn::shell::detail

namespace vorn::shell::detail {

namespace {

struct WindowLink {
  std::weak_ptr<WindowRecord> window;
};

void free_link(gpointer data, GClosure*) { delete static_cast<WindowLink*>(data); }

void on_destroy(GtkWidget*, gpointer data) {
  auto window = static_cast<WindowLink*>(data)->window.lock();
  if (!window) return;
  auto core = window->app.lock();
  if (!core) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  if (core->window_event) core->window_event(WebviewWindow(window), event);
  forget_window(*core, window);
}

template <class Callback>
void connect(GtkWindow* window, const char* signal, Callback callback, const std::shared_ptr<WindowRecord>& record) {
  g_signal_connect_data(window, signal, G_CALLBACK(callback), new WindowLink{record}, free_link, GConnectFlags(0));
}

} // namespace

void connect_window_signals(AppCore&, const std::shared_ptr<WindowRecord>& window) {
  // Close requests, moves, resizes, focus and theme changes come through the event loop
  // (see dispatch_loop_window_event); the records go with the GTK window itself.
  connect(window->gtk_window, "destroy", on_destroy, window);
}

void dispatch_loop_window_event(AppCore& core, window_system::WindowId id, const window_system::WindowEvent& loop_event) {
  auto it = core.windows_by_id.find(id);
  if (it == core.windows_by_id.end()) return;
  auto window = it->second.lock();
  if (!window || window->destroyed) return;
  WindowEvent event;
  if (std::holds_alternative<ws::window_event::WindowClose>(loop_event)) {
    event.kind = WindowEvent::Kind::close_requested;
  } else if (const auto* moved = std::get_if<ws::window_event::WindowMoved>(&loop_event)) {
    event.kind = WindowEvent::Kind::moved;
    event.x = moved->position.x;
    event.y = moved->position.y;
  } else if (const auto* resized = std::get_if<ws::window_event::WindowResized>(&loop_event)) {
    event.kind = WindowEvent::Kind::resized;
    event.width = static_cast<int>(resized->size.width);
    event.height = static_cast<int>(resized->size.height);
  } else if (const auto* focus = std::get_if<ws::window_event::WindowFocus>(&loop_event)) {
    event.kind = WindowEvent::Kind::focused;
    event.focused = focus->focused;
  } else if (const auto* theme = std::get_if<ws::window_event::ThemeChanged>(&loop_event)) {
    event.kind = WindowEvent::Kind::theme_changed;
    event.dark = theme->theme == ws::Theme::Dark;
  } else {
    return;  // destroyed is reported from GTK directly; input events are not the hook's
  }
  dispatch_window_event(core, window, event);
}

void dispatch_window_event(AppCore& core, const std::shared_ptr<WindowRecord>& window, WindowEvent& event) {
  if (core.window_event) core.window_event(WebviewWindow(window), event);
  if (event.kind == WindowEvent::Kind::close_requested && !event.close_prevented() && !window->destroyed &&
      window->gtk_window != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window->gtk_window));
  }
}

void forget_window(AppCore& core, const std::shared_ptr<WindowRecord>& window) {
  if (window->destroyed) return;
  window->destroyed = true;
  for (auto it = core.webviews.begin(); it != core.webviews.end();) {
    if (it->second->window.lock() == window) {
      it->second->view = nullptr;
      it = core.webviews.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = core.windows.find(window->label); it != core.windows.end() && it->second == window) core.windows.erase(it);
  if (window->native) core.windows_by_id.erase(window->native->id());
  GtkWindow* gtk_window = std::exchange(window->gtk_window, nullptr);
  window->overlay = nullptr;
  if (gtk_window != nullptr) g_object_unref(gtk_window);
}

} // namespace vorn::shell::detail
