#include "desktop/bounds_guard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/core/threads.h"
#include "app_context/app_config.h"
#include "crash_report/watchdog.h"
#include "desktop/window_state.h"
#include "records/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// The off-screen repair asks only for the saved size and position.
constexpr WindowStateFlags kSizeAndPosition{true, true, false, false};
constexpr double kScaleTolerance = 1.5;
constexpr double kMinimumRestoredWidth = 400;
constexpr double kMinimumRestoredHeight = 200;
// The largest window-state file the scale check reads.
constexpr std::streamsize kMaxStateFileBytes = 1 << 20;

// The minimum size last applied to the main window, and the scale it was made at.
struct AppliedMinimum {
  LogicalSize size;
  double scale = 0;
};

std::mutex& applied_minimum_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<AppliedMinimum>& applied_minimum() {
  static std::optional<AppliedMinimum> applied;  // guarded by applied_minimum_mutex()
  return applied;
}

[[nodiscard]] bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// a + b in 32 bits, held at the bounds instead of wrapping.
[[nodiscard]] int saturating_add(int a, int b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<int>(std::clamp<std::int64_t>(sum, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

[[nodiscard]] int to_int(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

[[nodiscard]] PixelRect scaled(const GdkRectangle& r, int k) {
  return PixelRect{r.x * k, r.y * k, r.width * k, r.height * k};
}

[[nodiscard]] GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

[[nodiscard]] bool is_minimized(GtkWindow* window) { return (window_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0; }
[[nodiscard]] bool is_fullscreen(GtkWindow* window) { return (window_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
[[nodiscard]] bool is_maximized(GtkWindow* window) { return gtk_window_is_maximized(window) != FALSE; }
[[nodiscard]] bool is_visible(GtkWindow* window) { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }
[[nodiscard]] int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// The window with its frame, physical: what the desktop shows of it.
[[nodiscard]] PixelRect outer_rect(GtkWindow* window) {
  const int k = scale_of(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && gdk_window_is_viewable(gdk)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return scaled(frame, k);
  }
  GdkRectangle rect{};
  gtk_window_get_position(window, &rect.x, &rect.y);
  gtk_window_get_size(window, &rect.width, &rect.height);
  return scaled(rect, k);
}

[[nodiscard]] std::pair<int, int> inner_size(GtkWindow* window) {
  const int k = scale_of(window);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width * k, height * k};
}

[[nodiscard]] MonitorGeometry geometry_of(GdkMonitor* monitor) {
  const int k = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle full{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &full);
  gdk_monitor_get_workarea(monitor, &work);
  return MonitorGeometry{scaled(full, k), scaled(work, k), static_cast<double>(k)};
}

[[nodiscard]] GdkMonitor* current_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr) return gdk_display_get_monitor_at_window(display, gdk);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

[[nodiscard]] std::vector<MonitorGeometry> all_monitors(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  std::vector<MonitorGeometry> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) monitors.push_back(geometry_of(gdk_display_get_monitor(display, i)));
  return monitors;
}

[[nodiscard]] bool overlaps_a_monitor(GtkWindow* window, const PixelRect& outer) {
  for (const auto& monitor : all_monitors(window)) {
    if (rects_overlap(outer, monitor.full)) return true;
  }
  return false;
}

void set_logical_size(GtkWindow* window, LogicalSize size) {
  gtk_window_resize(window, std::max(to_int(size.width), 1), std::max(to_int(size.height), 1));
}

void set_minimum_size(GtkWindow* window, LogicalSize size) {
  GdkGeometry hints{};
  hints.min_width = std::max(to_int(size.width), 1);
  hints.min_height = std::max(to_int(size.height), 1);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxStateFileBytes) + 1, '\0');
  in.read(text.data(), kMaxStateFileBytes + 1);
  if (in.gcount() > kMaxStateFileBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

[[nodiscard]] std::optional<SavedMainBounds> saved_bounds_of(const shell::App& app) {
  auto file = window_state_path(app.path());
  if (!file) return std::nullopt;
  auto text = read_small_file(file.value());
  if (!text) return std::nullopt;
  return parse_saved_main_bounds(*text);
}

// The first-pass scale check; false when the work-area clamp must be skipped.
bool run_scale_check(const shell::App& app, GtkWindow* window) {
  auto saved = saved_bounds_of(app);
  if (!saved) return true;
  GdkMonitor* monitor = current_monitor(window);
  std::optional<MonitorGeometry> current;
  if (monitor != nullptr) current = geometry_of(monitor);
  const auto monitors = all_monitors(window);
  const auto [inner_width, inner_height] = inner_size(window);
  const ScaleCheck check =
      plan_scale_check(*saved, current, monitors, inner_width, inner_height, scale_of(window));
  if (check.outcome == ScaleCheck::Outcome::skip_clamp) return false;
  if (check.outcome == ScaleCheck::Outcome::resize) {
    set_logical_size(window, check.want);
    VORN_INFO(kDesktopLogTarget, "Main window size restored in points; the physical restore used another monitor's scale",
              {"have_w", check.have.width}, {"have_h", check.have.height}, {"want_w", check.want.width},
              {"want_h", check.want.height}, {"saved_scale", check.saved_scale},
              {"window_scale", scale_of(window)});
  }
  return true;
}

// Shrinks the window to its monitor's work area and moves it inside.
void clamp_to_work_area(GtkWindow* window) {
  GdkMonitor* monitor = current_monitor(window);
  if (monitor == nullptr) return;
  const MonitorGeometry geometry = geometry_of(monitor);
  const PixelRect area = geometry.work;
  const double k = geometry.scale;
  const PixelRect outer = outer_rect(window);

  const bool shrink = outer.width > area.width || outer.height > area.height;
  const int width = std::min(outer.width, area.width);
  const int height = std::min(outer.height, area.height);
  if (shrink) set_logical_size(window, LogicalSize{width / k, height / k});

  const int right = saturating_add(area.x, area.width);
  const int bottom = saturating_add(area.y, area.height);
  int x = saturating_add(outer.x, width) > right ? right - width : outer.x;
  int y = saturating_add(outer.y, height) > bottom ? bottom - height : outer.y;
  x = std::max(x, area.x);
  y = std::max(y, area.y);
  const bool moved = x != outer.x || y != outer.y;
  if (moved) gtk_window_move(window, to_int(x / k), to_int(y / k));
  if (shrink || moved) {
    VORN_INFO(kDesktopLogTarget, "Main window clamped to its monitor's work area", {"shrink", shrink},
              {"moved", moved}, {"width", width}, {"height", height}, {"x", x}, {"y", y}, {"work_w", area.width},
              {"work_h", area.height});
  }
}

[[nodiscard]] GdkMonitor* primary_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // A display that names no primary monitor (a bare X server) lists it first.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  return primary;
}

// Centres the window's outer rectangle (physical) in the primary monitor's work area.
void centre_on_primary(GtkWindow* window, const PixelRect& outer) {
  GdkMonitor* monitor = primary_monitor(window);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int k = std::max(scale_of(window), 1);
  gtk_window_move(window, area.x + (area.width - outer.width / k) / 2, area.y + (area.height - outer.height / k) / 2);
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

bool rects_overlap(const PixelRect& a, const PixelRect& b) {
  return a.x < saturating_add(b.x, b.width) && b.x < saturating_add(a.x, a.width) &&
         a.y < saturating_add(b.y, b.height) && b.y < saturating_add(a.y, a.height);
}

std::optional<SavedMainBounds> parse_saved_main_bounds(std::string_view text) {
  // A repeated key makes the file ambiguous: no scale check on it.
  bool repeated = false;
  std::vector<std::set<std::string>> keys;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) keys.emplace_back();
    if (event == Event::object_end && !keys.empty()) keys.pop_back();
    if (event == Event::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || repeated || !doc.is_object()) return std::nullopt;
  auto main = doc.find(kMainWindowLabel);
  if (main == doc.end() || !main->is_object()) return std::nullopt;

  auto unsigned_32 = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = main->find(key);
    if (it == main->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto signed_32 = [&](const char* key) -> std::optional<std::int32_t> {
    auto it = main->find(key);
    if (it == main->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      return static_cast<std::int32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
  };
  const auto width = unsigned_32("width");
  const auto height = unsigned_32("height");
  const auto x = signed_32("x");
  const auto y = signed_32("y");
  if (!width || !height || !x || !y || *width == 0 || *height == 0) return std::nullopt;
  return SavedMainBounds{*width, *height, *x, *y};
}

LogicalSize fit_restored_size(double width, double height, double available_width, double available_height) {
  LogicalSize wanted{kRepairedWidth, kRepairedHeight};
  if (std::isfinite(width) && std::isfinite(height) && width >= kMinimumRestoredWidth &&
      height >= kMinimumRestoredHeight) {
    wanted = LogicalSize{width, height};
  }
  const LogicalSize cap{positive_finite(available_width) ? available_width : kMinimumWidthCap,
                        positive_finite(available_height) ? available_height : kMinimumHeightCap};
  const LogicalSize floor{std::min(cap.width, kMinimumWidthCap), std::min(cap.height, kMinimumHeightCap)};
  return LogicalSize{std::min(cap.width, std::max(floor.width, wanted.width)),
                     std::min(cap.height, std::max(floor.height, wanted.height))};
}

ScaleCheck plan_scale_check(const SavedMainBounds& saved, const std::optional<MonitorGeometry>& current,
                            std::span<const MonitorGeometry> monitors, int inner_width, int inner_height,
                            double window_scale) {
  ScaleCheck check;
  const PixelRect rect{saved.x, saved.y, static_cast<int>(std::min<std::uint32_t>(saved.width, INT32_MAX)),
                       static_cast<int>(std::min<std::uint32_t>(saved.height, INT32_MAX))};
  std::optional<MonitorGeometry> home;
  if (current && rects_overlap(current->full, rect)) {
    home = current;
  } else {
    for (const auto& monitor : monitors) {
      if (rects_overlap(monitor.full, rect)) {
        home = monitor;
        break;
      }
    }
  }
  if (!home || !positive_finite(home->scale)) return check;
  if (!positive_finite(window_scale)) {
    check.outcome = ScaleCheck::Outcome::skip_clamp;
    return check;
  }
  check.saved_scale = home->scale;
  check.want = LogicalSize{saved.width / home->scale, saved.height / home->scale};
  check.have = LogicalSize{inner_width / window_scale, inner_height / window_scale};
  if (std::abs(check.have.width - check.want.width) > kScaleTolerance ||
      std::abs(check.have.height - check.want.height) > kScaleTolerance) {
    check.outcome = ScaleCheck::Outcome::resize;
  }
  return check;
}

RestoreRepair plan_restore_repair(int inner_width, int inner_height, double scale, int work_width, int work_height,
                                  std::optional<std::pair<int, int>> outer) {
  double avail_w = work_width;
  double avail_h = work_height;
  if (outer) {
    const double deco_w = std::max(outer->first - inner_width, 0);
    const double deco_h = std::max(outer->second - inner_height, 0);
    avail_w = std::max(work_width - deco_w, 0.0);
    avail_h = std::max(work_height - deco_h, 0.0);
  }
  avail_w = std::max(avail_w, 1.0);
  avail_h = std::max(avail_h, 1.0);
  const double aw = avail_w / scale;
  const double ah = avail_h / scale;
  RestoreRepair repair;
  repair.minimum = LogicalSize{positive_finite(aw) ? std::min(aw, kMinimumWidthCap) : kMinimumWidthCap,
                               positive_finite(ah) ? std::min(ah, kMinimumHeightCap) : kMinimumHeightCap};
  repair.have = LogicalSize{inner_width / scale, inner_height / scale};
  repair.fitted = fit_restored_size(repair.have.width, repair.have.height, aw, ah);
  repair.resize = std::abs(repair.fitted.width - repair.have.width) >= 1 ||
                  std::abs(repair.fitted.height - repair.have.height) >= 1;
  return repair;
}

void guard_main_window_bounds(const shell::App& app) {
  app.run_on_main_thread([app] { main_window_bounds_guard(app); });
}

void repair_main_window(const shell::App& app) {
  app.run_on_main_thread([app] {
    if (auto main = app.window(kMainWindowLabel)) repair_restore_bounds(*main);
  });
}

void repair_restore_bounds(const shell::WebviewWindow& main) {
  if (main.label() != kMainWindowLabel) return;
  GtkWindow* window = main.gtk_window();
  if (window == nullptr || !is_visible(window)) return;
  if (is_minimized(window) || is_maximized(window) || is_fullscreen(window)) return;
  GdkMonitor* monitor = current_monitor(window);
  if (monitor == nullptr) return;
  const double k = scale_of(window);
  if (!positive_finite(k)) return;
  const MonitorGeometry geometry = geometry_of(monitor);
  const auto [inner_width, inner_height] = inner_size(window);
  const PixelRect outer = outer_rect(window);
  const RestoreRepair repair = plan_restore_repair(inner_width, inner_height, k, geometry.work.width,
                                                   geometry.work.height, std::pair{outer.width, outer.height});

  bool same = false;
  {
    std::lock_guard lock(applied_minimum_mutex());
    const auto& applied = applied_minimum();
    same = applied && applied->size.width == repair.minimum.width && applied->size.height == repair.minimum.height &&
           applied->scale == k;
  }
  if (!same) {
    set_minimum_size(window, repair.minimum);
    std::lock_guard lock(applied_minimum_mutex());
    applied_minimum() = AppliedMinimum{repair.minimum, k};
  }
  if (repair.resize) {
    set_logical_size(window, repair.fitted);
    VORN_WARN(kDesktopLogTarget, "Main window restore bounds repaired in logical units",
              {"restored_w", repair.have.width}, {"restored_h", repair.have.height}, {"width", repair.fitted.width},
              {"height", repair.fitted.height}, {"scale", k});
  }
}

bool main_window_on_a_monitor(const shell::WebviewWindow& main) {
  GtkWindow* window = main.gtk_window();
  if (window == nullptr) return false;
  if (is_minimized(window)) return true;
  return overlaps_a_monitor(window, outer_rect(window));
}

void main_window_bounds_guard(const shell::App& app) {
  auto main = app.window(kMainWindowLabel);
  if (!main) return;
  GtkWindow* window = main->gtk_window();
  if (window == nullptr || is_minimized(window)) return;

  if (!main_window_bounds_checked().load() && is_visible(window)) {
    main_window_bounds_checked().store(true);
    if (!is_maximized(window) && !is_fullscreen(window)) {
      if (run_scale_check(app, window)) clamp_to_work_area(window);
    }
  }

  repair_restore_bounds(*main);
  if (is_maximized(window)) return;
  if (main_window_on_a_monitor(*main)) return;
  PixelRect outer = outer_rect(window);
  if (auto saved = saved_main_window(app)) {
    apply_window_state(*main, *saved, kSizeAndPosition);
    repair_restore_bounds(*main);
    // The desktop reports the move only later: judge by what was asked for.
    const int k = scale_of(window);
    outer.x = saved->x * k;
    outer.y = saved->y * k;
    if (saved->width > 0 && saved->height > 0) {
      outer.width = static_cast<int>(std::min<std::uint32_t>(saved->width, INT32_MAX / 4)) * k;
      outer.height = static_cast<int>(std::min<std::uint32_t>(saved->height, INT32_MAX / 4)) * k;
    }
    if (overlaps_a_monitor(window, outer)) {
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
