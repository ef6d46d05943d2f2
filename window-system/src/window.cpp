#include "vorn/window_system/window.h"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <limits>
#include <mutex>
#include <string>

#include "event_loop_internal.h"
#include "internal.h"
#include "vorn/window_system/portal.h"

namespace vorn::window_system {
namespace {

using detail::LogTarget;

constexpr double kDefaultWidth = 800.0;
constexpr double kDefaultHeight = 600.0;

// Shared between a one-shot handler and itself: the connection id, taken out
// on the first run.
struct OneShot {
  gulong handler_id = 0;
  bool maximized = false;
  bool resizable = true;
};

gboolean on_first_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& once = *static_cast<OneShot*>(data);
  const gulong id = std::exchange(once.handler_id, 0);
  if (id == 0) return FALSE;
  const bool maximized = once.maximized;
  const bool resizable = once.resizable;
  g_signal_handler_disconnect(widget, id);  // frees `once`
  if (maximized) gtk_window_maximize(GTK_WINDOW(widget));
  gtk_window_set_resizable(GTK_WINDOW(widget), resizable);
  return FALSE;
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto& once = *static_cast<OneShot*>(data);
  const gulong id = std::exchange(once.handler_id, 0);
  if (id == 0) return FALSE;
  gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
  g_signal_handler_disconnect(widget, id);
  return FALSE;
}

void connect_one_shot(GtkWidget* widget, const char* signal, GCallback callback, OneShot once) {
  auto* data = new OneShot(once);
  data->handler_id = g_signal_connect_data(
      widget, signal, callback, data, [](gpointer d, GClosure*) { delete static_cast<OneShot*>(d); },
      static_cast<GConnectFlags>(0));
}

template <class Data>
void connect_cell(GtkWidget* widget, const char* signal, GCallback callback, Data data) {
  g_signal_connect_data(
      widget, signal, callback, new Data(std::move(data)),
      [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, static_cast<GConnectFlags>(0));
}

using Cells = std::shared_ptr<WindowStateCells>;

gboolean on_configure_cells(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto& cells = **static_cast<Cells*>(data);
  cells.inner_position = WindowStateCells::pack(event->x, event->y);
  cells.inner_size = WindowStateCells::pack(event->width, event->height);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    cells.outer_position = WindowStateCells::pack(frame.x, frame.y);
    cells.outer_size = WindowStateCells::pack(frame.width, frame.height);
  } else {
    cells.outer_position = WindowStateCells::pack(event->x, event->y);
    cells.outer_size = WindowStateCells::pack(event->width, event->height);
  }
  return FALSE;
}

gboolean on_state_cells(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& cells = **static_cast<Cells*>(data);
  cells.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  cells.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  cells.always_on_top = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

void on_scale_cells(GtkWidget* widget, GParamSpec*, gpointer data) {
  (*static_cast<Cells*>(data))->scale_factor = gtk_widget_get_scale_factor(widget);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

std::pair<std::optional<Length>, std::optional<Length>> lengths_of(const std::optional<Size>& size) {
  if (!size) return {};
  if (const auto* logical = std::get_if<LogicalSize<double>>(&*size)) {
    return {LogicalLength{logical->width}, LogicalLength{logical->height}};
  }
  const auto& physical = std::get<PhysicalSize<std::uint32_t>>(*size);
  constexpr std::uint32_t max = std::numeric_limits<std::int32_t>::max();
  return {PhysicalLength{static_cast<std::int32_t>(std::min(physical.width, max))},
          PhysicalLength{static_cast<std::int32_t>(std::min(physical.height, max))}};
}

void set_dark_preference(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  const bool dark = theme == Theme::Dark;
  // Setting the property makes GTK load and parse its whole theme again, even
  // when the value stays the same: tens of milliseconds on the main thread
  // while the first window is made, for nothing.
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

} // namespace

Result<Icon> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                             std::uint32_t height) {
  constexpr std::uint64_t kMaxSide = std::numeric_limits<int>::max() / 4;
  if (width == 0 || height == 0) return Error{"icon width and height must be positive"};
  if (width > kMaxSide || height > kMaxSide) return Error{"icon is too large"};
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected) {
    return Error{"icon data is " + std::to_string(rgba.size()) + " bytes, but " +
                 std::to_string(width) + "x" + std::to_string(height) + " RGBA pixels need " +
                 std::to_string(expected)};
  }
  return Icon(std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba)), width, height);
}

void apply_size_constraints(GtkWindow* window, const SizeConstraints& constraints) {
  detail::assert_gtk_main_thread();
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const auto logical = [scale](const std::optional<Length>& length, double absent) -> std::int32_t {
    if (!length) return round_to_i32(absent);
    if (const auto* l = std::get_if<LogicalLength>(&*length)) return round_to_i32(l->value);
    return round_to_i32(to_logical(std::get<PhysicalLength>(*length).value, scale));
  };
  constexpr double lowest = std::numeric_limits<double>::lowest();
  constexpr double highest = std::numeric_limits<double>::max();
  GdkGeometry geometry{};
  geometry.min_width = logical(constraints.min_width, lowest);
  geometry.min_height = logical(constraints.min_height, lowest);
  geometry.max_width = logical(constraints.max_width, highest);
  geometry.max_height = logical(constraints.max_height, highest);
  geometry.win_gravity = GDK_GRAVITY_CENTER;
  int mask = 0;
  if (constraints.min_width || constraints.min_height) mask |= GDK_HINT_MIN_SIZE;
  if (constraints.max_width || constraints.max_height) mask |= GDK_HINT_MAX_SIZE;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

std::shared_ptr<WindowStateCells> connect_state_cells(GtkWindow* window,
                                                      const WindowAttributes* attributes) {
  GtkWidget* widget = GTK_WIDGET(window);
  auto cells = std::make_shared<WindowStateCells>();
  cells->scale_factor = gtk_widget_get_scale_factor(widget);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  cells->inner_position = WindowStateCells::pack(x, y);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) gdk_window_get_root_origin(gdk_window, &x, &y);
  cells->outer_position = WindowStateCells::pack(x, y);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  cells->inner_size = WindowStateCells::pack(width, height);
  cells->outer_size = WindowStateCells::pack(width, height);
  connect_cell(widget, "configure-event", G_CALLBACK(on_configure_cells), cells);
  cells->maximized = gtk_window_is_maximized(window);
  cells->minimized = false;
  cells->always_on_top = attributes != nullptr && attributes->always_on_top;
  connect_cell(widget, "window-state-event", G_CALLBACK(on_state_cells), cells);
  connect_cell(widget, "notify::scale-factor", G_CALLBACK(on_scale_cells), cells);
  return cells;
}

Result<std::unique_ptr<Window>> create_window(const EventLoopWindowTarget& target,
                                              WindowAttributes attributes,
                                              PlatformWindowAttributes platform) {
  if (auto status = detail::require_main_thread("create_window"); !status) return status.error();
  WindowRequestSender request_sender = target.window_request_sender();
  RedrawSender redraw_sender = target.redraw_sender();

  const gboolean accept_focus = attributes.focused && attributes.focusable;
  GtkWidget* widget = nullptr;
  if (platform.parent) {
    widget = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", target.application(),
                                     "accept-focus", accept_focus, "transient-for",
                                     platform.parent->get(), nullptr));
  } else {
    widget = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", target.application(),
                                     "accept-focus", accept_focus, nullptr));
  }
  GtkWindow* window = GTK_WINDOW(widget);
  auto window_ref = ObjectRef<GtkApplicationWindow>::take_new_ref(GTK_APPLICATION_WINDOW(widget));

  const WindowId id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(widget));
  target.live_window_ids().insert(id);

  const double scale = gtk_widget_get_scale_factor(widget);
  const LogicalSize<double> size = attributes.inner_size
                                       ? to_logical(*attributes.inner_size, scale)
                                       : LogicalSize<double>{kDefaultWidth, kDefaultHeight};
  gtk_window_set_default_size(window, round_to_i32(size.width), round_to_i32(size.height));

  connect_one_shot(widget, "configure-event", G_CALLBACK(on_first_configure),
                   OneShot{0, attributes.maximized, attributes.resizable});
  gtk_window_set_deletable(window, attributes.closable);
  apply_size_constraints(window, attributes.size_constraints);

  if (attributes.position) {
    const LogicalPosition<double> position = to_logical(*attributes.position, scale);
    gtk_window_move(window, round_to_i32(position.x), round_to_i32(position.y));
  }
  if (platform.rgba_visual || attributes.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
  }
  if (platform.app_paintable || attributes.transparent) gtk_widget_set_app_paintable(widget, TRUE);
  if (!platform.double_buffered && !target.is_wayland()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(widget, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  std::optional<ObjectRef<GtkBox>> vbox;
  if (platform.default_vbox) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    vbox = ObjectRef<GtkBox>::take_new_ref(GTK_BOX(box));
    gtk_container_add(GTK_CONTAINER(widget), box);
  }
  gtk_window_set_title(window, attributes.title.c_str());

  if (attributes.fullscreen) {
    if (const auto* borderless = std::get_if<BorderlessFullscreen>(&*attributes.fullscreen)) {
      if (borderless->monitor) {
        GdkDisplay* display = gtk_widget_get_display(widget);
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
          if (gdk_display_get_monitor(display, i) == borderless->monitor->gdk_monitor()) {
            gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), i);
          }
        }
      } else {
        gtk_window_fullscreen(window);
      }
    }
  }

  gtk_widget_set_visible(widget, attributes.visible);
  gtk_window_set_decorated(window, attributes.decorations);
  if (target.is_wayland() && !attributes.decorations) {
    gtk_window_set_titlebar(window, gtk_event_box_new());
  }
  if (attributes.always_on_bottom) gtk_window_set_keep_below(window, TRUE);
  if (attributes.always_on_top) gtk_window_set_keep_above(window, TRUE);
  if (attributes.visible_on_all_workspaces) gtk_window_stick(window);

  if (attributes.preferred_theme) {
    set_dark_preference(*attributes.preferred_theme);
  } else if (auto read = read_color_scheme()) {
    set_dark_preference(read.value());
  }

  if (attributes.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_hide(widget);
  }
  if (attributes.focusable && !attributes.focused) {
    connect_one_shot(widget, "draw", G_CALLBACK(on_first_draw), OneShot{});
  }

  auto wired = request_sender.send(
      {id, request::WireUpEvents{attributes.transparent && platform.auto_transparent,
                                 attributes.fullscreen.has_value(), platform.cursor_moved}});
  if (!wired) {
    detail::log_warn(LogTarget::Window, "Fail to send wire up events request: {}", wired.error().message);
  }

  auto cells = connect_state_cells(window, &attributes);

  if (attributes.window_icon) {
    const Icon& icon = *attributes.window_icon;
    auto* pixels = new std::shared_ptr<const std::vector<std::uint8_t>>(icon.pixels());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        (*pixels)->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width()),
        static_cast<int>(icon.height()), static_cast<int>(icon.row_stride()),
        [](guchar*, gpointer d) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(d); },
        pixels);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  auto css_provider = ObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());

  auto handle = std::make_unique<Window>(Window::Parts{
      id, std::move(window_ref), std::move(vbox), std::move(redraw_sender),
      std::move(request_sender), std::move(cells), std::move(attributes.fullscreen),
      std::move(attributes.size_constraints), attributes.preferred_theme, std::move(css_provider)});
  handle->set_skip_taskbar(platform.skip_taskbar);
  handle->set_background_color(attributes.background_color);
  return handle;
}

Window::Window(Parts parts)
    : id_(parts.id),
      window_(std::move(parts.window)),
      default_vbox_(std::move(parts.default_vbox)),
      redraw_sender_(std::move(parts.redraw_sender)),
      request_sender_(std::move(parts.request_sender)),
      cells_(std::move(parts.cells)),
      fullscreen_(std::move(parts.fullscreen)),
      size_constraints_(std::move(parts.size_constraints)),
      preferred_theme_(parts.preferred_theme),
      css_provider_(std::move(parts.css_provider)) {}

Window::~Window() {
  if (detail::is_gtk_main_thread()) return;  // the references drop here, on the main thread
  // GTK objects must be released on the main thread: hand the references over.
  struct Refs {
    ObjectRef<GtkApplicationWindow> window;
    std::optional<ObjectRef<GtkBox>> vbox;
    ObjectRef<GtkCssProvider> provider;
  };
  auto* refs = new Refs{std::move(window_), std::move(default_vbox_), std::move(css_provider_)};
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, refs,
      [](gpointer d) { delete static_cast<Refs*>(d); });
}

void Window::send(WindowRequest request, const char* failure_text, WindowId id) const {
  if (auto sent = request_sender_.send({id, std::move(request)}); !sent) {
    detail::log_warn(LogTarget::Window, "{}{}", failure_text, sent.error().message);
  }
}

double Window::scale_factor() const noexcept { return cells_->scale_factor.load(); }
bool Window::is_minimized() const noexcept { return cells_->minimized.load(); }
bool Window::is_maximized() const noexcept { return cells_->maximized.load(); }
bool Window::is_always_on_top() const noexcept { return cells_->always_on_top.load(); }

PhysicalSize<std::uint32_t> Window::inner_size() const noexcept {
  const auto [w, h] = WindowStateCells::unpack(cells_->inner_size.load());
  const double s = scale_factor();
  return {round_to_u32(static_cast<std::uint32_t>(w) * s), round_to_u32(static_cast<std::uint32_t>(h) * s)};
}

PhysicalSize<std::uint32_t> Window::outer_size() const noexcept {
  const auto [w, h] = WindowStateCells::unpack(cells_->outer_size.load());
  const double s = scale_factor();
  return {round_to_u32(static_cast<std::uint32_t>(w) * s), round_to_u32(static_cast<std::uint32_t>(h) * s)};
}

PhysicalPosition<std::int32_t> Window::inner_position() const noexcept {
  const auto [x, y] = WindowStateCells::unpack(cells_->inner_position.load());
  const double s = scale_factor();
  return {round_to_i32(x * s), round_to_i32(y * s)};
}

PhysicalPosition<std::int32_t> Window::outer_position() const noexcept {
  const auto [x, y] = WindowStateCells::unpack(cells_->outer_position.load());
  const double s = scale_factor();
  return {round_to_i32(x * s), round_to_i32(y * s)};
}

std::optional<Fullscreen> Window::fullscreen() const {
  std::shared_lock lock(fullscreen_mutex_);
  return fullscreen_;
}

Theme Window::theme() const {
  {
    std::shared_lock lock(theme_mutex_);
    if (preferred_theme_) return *preferred_theme_;
  }
  auto read = read_color_scheme();
  return read ? read.value() : Theme::Light;
}

#define VORN_MAIN_THREAD(name)                                                       \
  if (auto status = detail::require_main_thread(name); !status) return status.error()

Result<bool> Window::is_focused() const {
  VORN_MAIN_THREAD("Window::is_focused");
  return gtk_window_is_active(GTK_WINDOW(window_.get())) != FALSE;
}
Result<bool> Window::is_decorated() const {
  VORN_MAIN_THREAD("Window::is_decorated");
  return gtk_window_get_decorated(GTK_WINDOW(window_.get())) != FALSE;
}
Result<bool> Window::is_resizable() const {
  VORN_MAIN_THREAD("Window::is_resizable");
  return gtk_window_get_resizable(GTK_WINDOW(window_.get())) != FALSE;
}
Result<bool> Window::is_closable() const {
  VORN_MAIN_THREAD("Window::is_closable");
  return gtk_window_get_deletable(GTK_WINDOW(window_.get())) != FALSE;
}
Result<bool> Window::is_visible() const {
  VORN_MAIN_THREAD("Window::is_visible");
  return gtk_widget_is_visible(GTK_WIDGET(window_.get())) != FALSE;
}
Result<bool> Window::is_enabled() const {
  VORN_MAIN_THREAD("Window::is_enabled");
  return gtk_widget_is_sensitive(GTK_WIDGET(window_.get())) != FALSE;
}
Result<std::string> Window::title() const {
  VORN_MAIN_THREAD("Window::title");
  const char* title = gtk_window_get_title(GTK_WINDOW(window_.get()));
  return std::string(title != nullptr ? title : "");
}
Result<void> Window::set_enabled(bool enabled) const {
  VORN_MAIN_THREAD("Window::set_enabled");
  gtk_widget_set_sensitive(GTK_WIDGET(window_.get()), enabled);
  return {};
}
Result<void> Window::set_focusable(bool focusable) const {
  VORN_MAIN_THREAD("Window::set_focusable");
  gtk_window_set_accept_focus(GTK_WINDOW(window_.get()), focusable);
  return {};
}
Result<ObjectRef<GtkApplicationWindow>> Window::gtk_window() const {
  VORN_MAIN_THREAD("Window::gtk_window");
  return window_;
}
Result<std::optional<ObjectRef<GtkBox>>> Window::default_vbox() const {
  VORN_MAIN_THREAD("Window::default_vbox");
  return default_vbox_;
}

void Window::set_title(const std::string& title) const {
  send(request::Title{title}, "Fail to send title request: ");
}

void Window::set_outer_position(const Position& position) const {
  const auto logical = to_logical(position, scale_factor());
  send(request::Position{round_to_i32(logical.x), round_to_i32(logical.y)},
       "Fail to send position request: ");
}

void Window::set_inner_size(const Size& size) const {
  const auto logical = to_logical(size, scale_factor());
  send(request::Size{round_to_i32(logical.width), round_to_i32(logical.height)},
       "Fail to send size request: ");
}

void Window::set_min_inner_size(const std::optional<Size>& size) const {
  auto [width, height] = lengths_of(size);
  std::unique_lock lock(constraints_mutex_);
  size_constraints_.min_width = width;
  size_constraints_.min_height = height;
  send(request::SizeConstraint{size_constraints_}, "Fail to send size constraint request: ");
}

void Window::set_max_inner_size(const std::optional<Size>& size) const {
  auto [width, height] = lengths_of(size);
  std::unique_lock lock(constraints_mutex_);
  size_constraints_.max_width = width;
  size_constraints_.max_height = height;
  send(request::SizeConstraint{size_constraints_}, "Fail to send size constraint request: ");
}

void Window::set_inner_size_constraints(const SizeConstraints& constraints) const {
  {
    std::unique_lock lock(constraints_mutex_);
    size_constraints_ = constraints;
  }
  send(request::SizeConstraint{constraints}, "Fail to send size constraint request: ");
}

void Window::set_visible(bool visible) const { send(request::Visible{visible}, "Fail to send visible request: "); }
void Window::set_resizable(bool resizable) const {
  send(request::Resizable{resizable}, "Fail to send resizable request: ");
}
void Window::set_closable(bool closable) const { send(request::Closable{closable}, "Fail to send closable request: "); }
void Window::set_minimized(bool minimized) const {
  send(request::Minimized{minimized}, "Fail to send minimized request: ");
}
void Window::drag_window() const { send(request::DragWindow{}, "Fail to send drag window request: "); }
void Window::drag_resize_window(ResizeDirection direction) const {
  send(request::DragResizeWindow{direction}, "Fail to send drag window request: ");
}

void Window::set_fullscreen(std::optional<Fullscreen> fullscreen) const {
  {
    std::unique_lock lock(fullscreen_mutex_);
    fullscreen_ = fullscreen;
  }
  send(request::Fullscreen{std::move(fullscreen)}, "Fail to send fullscreen request: ");
}

void Window::set_decorations(bool decorations) const {
  send(request::Decorations{decorations}, "Fail to send decorations request: ");
}
void Window::set_always_on_bottom(bool value) const {
  send(request::AlwaysOnBottom{value}, "Fail to send always on bottom request: ");
}
void Window::set_always_on_top(bool value) const {
  send(request::AlwaysOnTop{value}, "Fail to send always on top request: ");
}
void Window::set_window_icon(std::optional<Icon> icon) const {
  send(request::WindowIcon{std::move(icon)}, "Fail to send window icon request: ");
}
void Window::request_user_attention(std::optional<UserAttentionType> type) const {
  send(request::UserAttention{type}, "Fail to send user attention request: ");
}
void Window::set_skip_taskbar(bool skip) const { send(request::SkipTaskbar{skip}, "Fail to send skip taskbar request: "); }
void Window::set_cursor_icon(CursorIcon icon) const {
  send(request::CursorIcon{icon}, "Fail to send cursor icon request: ");
}
void Window::set_cursor_visible(bool visible) const {
  send(request::CursorIcon{visible ? std::optional<CursorIcon>(CursorIcon::Default) : std::nullopt},
       "Fail to send cursor visibility request: ");
}

void Window::set_cursor_position(const Position& position) const {
  const auto [origin_x, origin_y] = WindowStateCells::unpack(cells_->inner_position.load());
  const auto logical = to_logical(position, scale_factor());
  send(request::CursorPosition{saturating_add(origin_x, round_to_i32(logical.x)),
                               saturating_add(origin_y, round_to_i32(logical.y))},
       "Fail to send cursor position request: ");
}

void Window::set_ignore_cursor_events(bool ignore) const {
  send(request::CursorIgnoreEvents{ignore}, "Fail to send cursor ignore events request: ");
}
void Window::set_visible_on_all_workspaces(bool visible) const {
  send(request::VisibleOnAllWorkspaces{visible}, "Fail to send visible on all workspaces request: ");
}
void Window::set_progress_bar(ProgressBarState state) const {
  send(request::UpdateProgressBar{std::move(state)}, "Fail to send update progress bar request: ",
       kDummyWindowId);
}
void Window::set_badge_count(std::optional<std::int64_t> count,
                             std::optional<std::string> desktop_file_name) const {
  send(request::UpdateBadgeCount{count, std::move(desktop_file_name)},
       "Fail to send update badge count request: ", kDummyWindowId);
}
void Window::set_theme(std::optional<Theme> theme) const {
  {
    std::unique_lock lock(theme_mutex_);
    preferred_theme_ = theme;
  }
  send(request::SetTheme{theme}, "Fail to send set theme request: ", kDummyWindowId);
}
void Window::set_background_color(std::optional<RGBA> color) const {
  send(request::BackgroundColor{css_provider_, color}, "Fail to send background color request: ");
}

void Window::request_redraw() const {
  if (auto sent = redraw_sender_.send(id_); !sent) {
    detail::log_warn(LogTarget::Window, "Failed to send redraw event to event channel: {}",
                     sent.error().message);
  }
}

Result<void> Window::set_focus() const {
  VORN_MAIN_THREAD("Window::set_focus");
  if (is_minimized() || !gtk_widget_get_visible(GTK_WIDGET(window_.get()))) return {};
  send(request::Focus{}, "Fail to send focus request: ");
  return {};
}

Result<void> Window::set_maximized(bool maximized) const {
  VORN_MAIN_THREAD("Window::set_maximized");
  const bool resizable = gtk_window_get_resizable(GTK_WINDOW(window_.get())) != FALSE;
  send(request::Maximized{maximized, resizable}, "Fail to send maximized request: ");
  return {};
}

Result<std::optional<MonitorHandle>> Window::current_monitor() const {
  VORN_MAIN_THREAD("Window::current_monitor");
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
      return std::optional<MonitorHandle>(MonitorHandle(monitor));
    }
  }
  return primary_monitor_of(display);
}

Result<std::optional<MonitorHandle>> Window::primary_monitor() const {
  VORN_MAIN_THREAD("Window::primary_monitor");
  return primary_monitor_of(gtk_widget_get_display(GTK_WIDGET(window_.get())));
}

Result<std::vector<MonitorHandle>> Window::available_monitors() const {
  VORN_MAIN_THREAD("Window::available_monitors");
  return available_monitors_of(gtk_widget_get_display(GTK_WIDGET(window_.get())));
}

Result<std::optional<MonitorHandle>> Window::monitor_from_point(double x, double y) const {
  VORN_MAIN_THREAD("Window::monitor_from_point");
  return monitor_from_point_of(gtk_widget_get_display(GTK_WIDGET(window_.get())), x, y);
}

Result<NativeWindowHandle> Window::native_window_handle() const {
  VORN_MAIN_THREAD("Window::native_window_handle");
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return Error{std::string(kHandleUnavailableError)};
  GdkDisplay* display = gtk_widget_get_display(widget);
#ifdef GDK_WINDOWING_WAYLAND
  if (detail::is_wayland_display(display)) {
    return NativeWindowHandle{WaylandWindowHandle{gdk_wayland_window_get_wl_surface(gdk_window)}};
  }
#else
  (void)display;
#endif
  return NativeWindowHandle{X11WindowHandle{gdk_x11_window_get_xid(gdk_window), 0}};
}

#undef VORN_MAIN_THREAD

} // namespace vorn::window_system
