/*
 * Implements the handles through which the application drives its webviews and windows. Both kinds
 * hold weak pointers to records owned elsewhere, so a handle may outlive what it names: calls then
 * return an error or an empty value. Operations that act on or measure a window first go through
 * usable(), which also demands the main thread. GTK works in logical pixels, so most geometry
 * methods multiply or divide by the window's whole-number scale factor to speak physical ones.
 */
#include "vorn/shell/webview.h"

#include <algorithm>

#include "app_core.h"
#include "window_host.h"

namespace vorn::shell {

namespace {

constexpr const char* kWebviewGone = "The webview is gone";
constexpr const char* kWindowGone = "The window is gone";
constexpr const char* kNotMainThread = "Webviews and windows are used on the main thread";

} // namespace

// ---------------------------------------------------------------------------- webview

Webview::Webview(const std::shared_ptr<detail::WebviewRecord>& record)
    : record_(record), label_(record->label), window_label_(record->window_label) {}

// A record can outlast its view: close() sets the view to null while others may still hold the
// record.
bool Webview::alive() const {
  auto record = record_.lock();
  return record && record->view != nullptr;
}

// A borrowed pointer, null once the webview is closed; the caller must not release it.
WebKitWebView* Webview::native() const {
  auto record = record_.lock();
  return record ? record->view : nullptr;
}

// The count rises when a load starts, so comparing two readings tells whether the page was left in
// between: 3 and then 4 means one new load. Empty when the webview is gone, which differs from a
// count of 0.
std::optional<std::uint64_t> Webview::page_loads() const {
  auto record = record_.lock();
  if (!record || record->view == nullptr) return std::nullopt;
  return record->page_loads.load();
}

// An empty string covers both a closed webview and a view without an address yet.
std::string Webview::url() const {
  WebKitWebView* view = native();
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

Result<void> Webview::navigate(const std::string& url) const {
  WebKitWebView* view = native();
  if (view == nullptr) return make_error(kWebviewGone);
  auto colon = url.find(':');
  bool absolute = colon != std::string::npos && colon > 0 && url.find_first_of("/?#") > colon;
  std::string target = absolute ? url : App::app_url(url);
  webkit_web_view_load_uri(view, target.c_str());
  return {};
}

Result<void> Webview::reload() const {
  WebKitWebView* view = native();
  if (view == nullptr) return make_error(kWebviewGone);
  webkit_web_view_reload(view);
  return {};
}

Result<void> Webview::eval(const std::string& script) const {
  WebKitWebView* view = native();
  if (view == nullptr) return make_error(kWebviewGone);
  // The length is passed along, so the script needn't end at its first null byte. Without a
  // callback the script's result and its errors are dropped: success here means only that it was
  // handed to the engine.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<void> Webview::set_devtools_enabled(bool enabled) const {
  WebKitWebView* view = native();
  if (view == nullptr) return make_error(kWebviewGone);
  // The settings object belongs to the view, so it is changed in place and not released.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), enabled);
  return {};
}

Result<void> Webview::close() const {
  auto record = record_.lock();
  if (!record || record->view == nullptr) return make_error(kWebviewGone);
  // A webview that fills its window isn't destroyed alone; the request becomes a close request for
  // the whole window.
  if (record->is_window_webview) {
    if (auto window = this->window()) return window->close();
    return make_error(kWindowGone);
  }
  auto core = record->app.lock();
  GtkWidget* widget = GTK_WIDGET(record->view);
  // Cleared before the widget is destroyed, so code that runs during the destruction already finds
  // the webview gone. The local record keeps the label valid while forget_webview() drops the
  // application's entry.
  record->view = nullptr;
  if (core) core->forget_webview(record->label);
  gtk_widget_destroy(widget);
  return {};
}

std::optional<WebviewWindow> Webview::window() const {
  auto record = record_.lock();
  if (!record) return std::nullopt;
  // A window marked destroyed counts as gone even while its record still exists.
  auto window = record->window.lock();
  if (!window || window->destroyed) return std::nullopt;
  return WebviewWindow(window);
}

// ---------------------------------------------------------------------------- window

WebviewWindow::WebviewWindow(const std::shared_ptr<detail::WindowRecord>& record)
    : record_(record), label_(record->label) {}

bool WebviewWindow::alive() const {
  auto record = record_.lock();
  return record && !record->destroyed;
}

// Borrowed, and null for a destroyed window. Unlike usable(), this doesn't check the thread.
GtkWindow* WebviewWindow::gtk_window() const {
  auto record = record_.lock();
  return record && !record->destroyed ? record->gtk_window : nullptr;
}

namespace {

// The common entry check of the window methods: yields the GTK window, or an error when it is gone
// or the caller isn't on the main thread. An application that has ended gives the main-thread
// error too, since there is no core left to ask.
Result<GtkWindow*> usable(const std::weak_ptr<detail::WindowRecord>& weak) {
  auto record = weak.lock();
  if (!record || record->destroyed || record->gtk_window == nullptr) return make_error(kWindowGone);
  auto core = record->app.lock();
  if (!core || !core->on_main_thread()) return make_error(kNotMainThread);
  return record->gtk_window;
}

} // namespace

Result<void> WebviewWindow::show() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_widget_show(GTK_WIDGET(*window));
  return {};
}

Result<void> WebviewWindow::hide() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_widget_hide(GTK_WIDGET(*window));
  return {};
}

// Only announces close_requested; the window isn't destroyed in this method. destroy() is the
// direct way.
Result<void> WebviewWindow::close() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  // usable() has just found both the record and the application alive, so they are used without a
  // second test.
  auto record = record_.lock();
  auto core = record->app.lock();
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  detail::dispatch_window_event(*core, record, event);
  return {};
}

// Destroys the widget at once, without sending close_requested first.
Result<void> WebviewWindow::destroy() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_widget_destroy(GTK_WIDGET(*window));
  return {};
}

Result<void> WebviewWindow::start_dragging() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  auto record = record_.lock();
  // Dragging goes through the record's native part, which may be absent even when the GTK window
  // exists.
  if (!record || !record->native) return make_error("The window cannot be moved with the pointer");
  record->native->drag_window();
  return {};
}

Result<void> WebviewWindow::set_focus() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  // Presenting also shows a window that was hidden, so this does more than move the focus.
  gtk_window_present(*window);
  return {};
}

Result<void> WebviewWindow::set_title(const std::string& title) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_window_set_title(*window, title.c_str());
  return {};
}

// Takes logical pixels as GTK does, without scaling; set_physical_size() is the counterpart for
// physical ones.
Result<void> WebviewWindow::set_size(int width, int height) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_window_resize(*window, width, height);
  return {};
}

// GTK 3 places windows in logical (device-independent) pixels; callers speak physical ones.
Result<void> WebviewWindow::set_position(int x, int y) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  // Integer division drops the remainder towards zero: at scale 2, x = 301 becomes 150, which
  // outer_position() reports as 300.
  gtk_window_move(*window, x / scale, y / scale);
  return {};
}

Result<void> WebviewWindow::set_physical_size(unsigned width, unsigned height) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const unsigned scale = static_cast<unsigned>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window))));
  const auto logical = [scale](unsigned value) {
    // At scale 2 a width of 1601 becomes 800. A value of 1 would become 0, which GTK doesn't
    // accept as a size, so the lower bound is 1; the upper bound also keeps the cast to int in
    // range.
    return static_cast<int>(std::clamp<unsigned>(value / scale, 1, static_cast<unsigned>(G_MAXINT16)));
  };
  gtk_window_resize(*window, logical(width), logical(height));
  return {};
}

// The physical position of the content area, without the window manager's frame.
Result<std::pair<int, int>> WebviewWindow::inner_position() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*window));
  int x = 0;
  int y = 0;
  // Before the widget is realized there is no GdkWindow to ask, so GTK's own idea of the window
  // position is used.
  if (gdk != nullptr) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(*window, &x, &y);
  }
  return std::pair<int, int>{x * scale, y * scale};
}

// GTK 3 reports whole factors only, so the result is 1.0, 2.0 and so on.
Result<double> WebviewWindow::scale_factor() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window))));
}

Result<std::pair<int, int>> WebviewWindow::outer_position() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  int x = 0;
  int y = 0;
  // This is the position gtk_window_move() works with, so a value read here can be handed back to
  // set_position(): 150 logical at scale 2 reads as 300 and divides back to 150.
  gtk_window_get_position(*window, &x, &y);
  return std::pair<int, int>{x * scale, y * scale};
}

// The content's size without the frame, in physical pixels: 800 by 600 at scale 2 gives 1600 by
// 1200.
Result<std::pair<unsigned, unsigned>> WebviewWindow::inner_size() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  int width = 0;
  int height = 0;
  gtk_window_get_size(*window, &width, &height);
  return std::pair<unsigned, unsigned>{static_cast<unsigned>(std::max(0, width) * scale),
                                       static_cast<unsigned>(std::max(0, height) * scale)};
}

Result<void> WebviewWindow::set_resizable(bool resizable) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_window_set_resizable(*window, resizable);
  return {};
}

Result<bool> WebviewWindow::is_visible() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  // Reads the widget's own flag, so a minimized window still counts as visible.
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(*window)));
}

Result<bool> WebviewWindow::is_focused() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  return static_cast<bool>(gtk_window_is_active(*window));
}

namespace {

// The frame's size in logical pixels, the content area's before the window is shown.
std::pair<int, int> frame_size(GtkWindow* window) {
  int width = 0;
  int height = 0;
  // The frame's extents are asked for only once the window is on screen; until then the content
  // size stands in.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk != nullptr && gdk_window_is_visible(gdk)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window, &width, &height);
  }
  return {width, height};
}

} // namespace

Result<std::pair<unsigned, unsigned>> WebviewWindow::outer_size() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  // Until the window is shown this equals inner_size(), because frame_size() falls back to the
  // content size.
  const auto [width, height] = frame_size(*window);
  return std::pair<unsigned, unsigned>{static_cast<unsigned>(std::max(0, width) * scale),
                                       static_cast<unsigned>(std::max(0, height) * scale)};
}

namespace {

// Without a GdkWindow no state bit is set, so a window that was never realized reads as neither
// minimized nor fullscreen.
[[nodiscard]] GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

} // namespace

Result<bool> WebviewWindow::is_minimized() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  return (window_state(*window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> WebviewWindow::is_fullscreen() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  return (window_state(*window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// A request to the window manager, which may act later or not at all, so is_fullscreen() can still
// give the old answer right after this call.
Result<void> WebviewWindow::set_fullscreen(bool fullscreen) const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  if (fullscreen) {
    gtk_window_fullscreen(*window);
  } else {
    gtk_window_unfullscreen(*window);
  }
  return {};
}

Result<void> WebviewWindow::unminimize() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  gtk_window_deiconify(*window);
  return {};
}

Result<void> WebviewWindow::center() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  GtkWidget* widget = GTK_WIDGET(*window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // The monitor the window is on comes first, then the primary one, then the first in the list.
  // Some Wayland sessions have no primary monitor, which is why the last step is needed.
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return make_error("The display has no monitor");
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const auto [width, height] = frame_size(*window);
  // All values are logical, so no scaling is done. A frame 800 wide on a monitor that starts at
  // 1920 and is 1920 wide goes to 1920 + (1920 - 800) / 2 = 2480. A frame larger than the monitor
  // gets a negative offset and sticks out equally on both sides.
  gtk_window_move(*window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

Result<std::vector<ScreenArea>> WebviewWindow::monitors() const {
  auto window = usable(record_);
  if (!window) return make_error(window.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*window));
  std::vector<ScreenArea> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // Each area is scaled by its own monitor's factor, not the window's: an origin of 1920 at
    // scale 2 is reported as 3840.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    out.push_back(ScreenArea{area.x * scale, area.y * scale, static_cast<unsigned>(std::max(0, area.width) * scale),
                             static_cast<unsigned>(std::max(0, area.height) * scale)});
  }
  return out;
}

// Empty when the window is destroyed or its record has no webview. The returned handle is weak
// again, so holding it doesn't keep the webview alive.
std::optional<Webview> WebviewWindow::webview() const {
  auto record = record_.lock();
  if (!record || record->destroyed || !record->webview) return std::nullopt;
  return Webview(record->webview);
}

} // namespace vorn::shell
