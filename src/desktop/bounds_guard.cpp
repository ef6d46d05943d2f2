#include "desktop/bounds_guard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "vorn/core/threads.h"
#include "app_context/app_config.h"
#include "crash_report/watchdog.h"
#include "records/desktop_log.h"
#include "desktop/window_state.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// The off-screen repair asks only for the saved size and position.
constexpr WindowStateFlags kSizeAndPosition{true, true, false, false};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// a + b in 32 bits, held at the bounds instead of wrapping.
[[nodiscard]] int saturating_add(int a, int b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<int>(std::clamp<std::int64_t>(sum, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// True when the two share at least one pixel.
[[nodiscard]] bool overlaps(const Rect& a, const Rect& b) {
  return a.x < saturating_add(b.x, b.width) && b.x < saturating_add(a.x, a.width) &&
         a.y < saturating_add(b.y, b.height) && b.y < saturating_add(a.y, a.height);
}

[[nodiscard]] Rect rect_of(const GdkRectangle& r) { return Rect{r.x, r.y, r.width, r.height}; }

[[nodiscard]] GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

[[nodiscard]] bool is_minimized(GtkWindow* window) { return (window_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0; }
[[nodiscard]] bool is_fullscreen(GtkWindow* window) { return (window_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
[[nodiscard]] bool is_maximized(GtkWindow* window) { return gtk_window_is_maximized(window) != FALSE; }

// The window with its frame: what the desktop shows of it.
[[nodiscard]] Rect outer_rect(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && gdk_window_is_viewable(gdk)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return rect_of(frame);
  }
  Rect rect;
  gtk_window_get_position(window, &rect.x, &rect.y);
  gtk_window_get_size(window, &rect.width, &rect.height);
  return rect;
}

[[nodiscard]] GdkMonitor* current_monitor(GtkWindow* window, const Rect& outer) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr) return gdk_display_get_monitor_at_window(display, gdk);
  return gdk_display_get_monitor_at_point(display, outer.x, outer.y);
}

[[nodiscard]] GdkMonitor* primary_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // A display that names no primary monitor (a bare X server) lists it first.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  return primary;
}

// `outer` is what the pass asked for last: the desktop reports a move only later.
[[nodiscard]] bool on_a_monitor(GtkWindow* window, const Rect& outer) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    if (overlaps(outer, rect_of(geometry))) return true;
  }
  return false;
}

// Sets the frame's size; GTK sizes the content, so the frame's share is taken off.
void resize_outer(GtkWindow* window, const Rect& outer, int width, int height) {
  int content_width = 0;
  int content_height = 0;
  gtk_window_get_size(window, &content_width, &content_height);
  const int frame_width = std::max(outer.width - content_width, 0);
  const int frame_height = std::max(outer.height - content_height, 0);
  gtk_window_resize(window, std::max(width - frame_width, 1), std::max(height - frame_height, 1));
}

// Shrinks the window to its monitor's work area and moves it inside; the
// frame's new rectangle.
[[nodiscard]] Rect clamp_to_work_area(GtkWindow* window, const Rect& outer) {
  GdkMonitor* monitor = current_monitor(window, outer);
  if (monitor == nullptr) return outer;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);

  const bool shrink = outer.width > area.width || outer.height > area.height;
  const int width = std::min(outer.width, area.width);
  const int height = std::min(outer.height, area.height);
  if (shrink) resize_outer(window, outer, width, height);

  const int right = saturating_add(area.x, area.width);
  const int bottom = saturating_add(area.y, area.height);
  int x = saturating_add(outer.x, width) > right ? right - width : outer.x;
  int y = saturating_add(outer.y, height) > bottom ? bottom - height : outer.y;
  x = std::max(x, area.x);
  y = std::max(y, area.y);
  const bool moved = x != outer.x || y != outer.y;
  if (moved) gtk_window_move(window, x, y);
  if (shrink || moved) {
    VORN_INFO(kDesktopLogTarget, "Main window clamped to its monitor's work area", {"shrink", shrink},
              {"moved", moved}, {"width", width}, {"height", height}, {"x", x}, {"y", y}, {"work_w", area.width},
              {"work_h", area.height});
  }
  return Rect{x, y, width, height};
}

void centre_on_primary(GtkWindow* window, const Rect& outer) {
  GdkMonitor* monitor = primary_monitor(window);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x + (area.width - outer.width) / 2, area.y + (area.height - outer.height) / 2);
}

// The main window's record in the window-state file, if any.
[[nodiscard]] std::optional<WindowStateRecord> saved_main_window(const shell::App& app) {
  auto file = window_state_path(app.path());
  if (!file) return std::nullopt;
  auto saved = read_window_state_file(file.value());
  auto it = saved.find(std::string(kMainWindowLabel));
  if (it == saved.end()) return std::nullopt;
  return it->second;
}

} // namespace

std::atomic<bool>& main_window_bounds_checked() {
  static std::atomic<bool> checked{false};
  return checked;
}

void guard_main_window_bounds(const shell::App& app) {
  app.run_on_main_thread([app] { main_window_bounds_guard(app); });
}

void main_window_bounds_guard(const shell::App& app) {
  auto main = app.window(kMainWindowLabel);
  if (!main) return;
  GtkWindow* window = main->gtk_window();
  if (window == nullptr || is_minimized(window)) return;
  Rect outer = outer_rect(window);

  if (!main_window_bounds_checked().load() && gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE) {
    main_window_bounds_checked().store(true);
    if (!is_maximized(window) && !is_fullscreen(window)) outer = clamp_to_work_area(window, outer);
  }

  if (is_maximized(window) || on_a_monitor(window, outer)) return;
  if (auto saved = saved_main_window(app)) {
    apply_window_state(*main, *saved, kSizeAndPosition);
    outer.x = saved->x;
    outer.y = saved->y;
    if (saved->width > 0 && saved->height > 0) {
      outer.width = static_cast<int>(std::min<std::uint32_t>(saved->width, std::numeric_limits<int>::max()));
      outer.height = static_cast<int>(std::min<std::uint32_t>(saved->height, std::numeric_limits<int>::max()));
    }
    if (on_a_monitor(window, outer)) {
      VORN_INFO(kDesktopLogTarget, "Main window position restored after monitor re-enumeration");
      return;
    }
  }
  centre_on_primary(window, outer);
  VORN_WARN(kDesktopLogTarget, "Main window was off-screen; centered on primary monitor");
}

void settle_bounds_guard(const shell::App& app, core::Clock& clock) {
  for (const auto delay : kSettleBoundsGuardDelays) {
    blocking_sleep(clock, delay);
    guard_main_window_bounds(app);
  }
}

void schedule_bounds_guard(const shell::App& app, const TaskSpawner& spawn, core::ClockPtr clock) {
  auto task = [app, clock = std::move(clock)] { settle_bounds_guard(app, *clock); };
  (void)core::spawn_task(spawn, "vorn-bounds-guard", std::move(task));
}

} // namespace vorn
