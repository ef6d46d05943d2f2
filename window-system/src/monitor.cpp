#include "vorn/window_system/monitor.h"

#include <cmath>
#include <limits>
#include <utility>

#include "internal.h"

namespace vorn::window_system {
namespace {

// The largest double below one half: exact halves round away from zero while
// values just below a half still round toward zero.
constexpr double kJustBelowHalf = 0.49999999999999994;

template <class Int>
Int saturate(double truncated) noexcept {
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (std::isnan(truncated)) return 0;
  if (truncated <= lo) return std::numeric_limits<Int>::min();
  if (truncated >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(truncated);
}

double round_half_away(double value) noexcept {
  return std::trunc(value + std::copysign(kJustBelowHalf, value));
}

double length_or(const std::optional<Length>& length, double scale_factor, double absent) {
  if (!length) return absent;
  if (const auto* logical = std::get_if<LogicalLength>(&*length)) {
    return round_half_away(to_physical(logical->value, scale_factor));
  }
  return static_cast<double>(std::get<PhysicalLength>(*length).value);
}

PhysicalRect physical_rect(const GdkRectangle& rect, double scale_factor) {
  return {{round_to_i32(rect.x * scale_factor), round_to_i32(rect.y * scale_factor)},
          {round_to_u32(rect.width * scale_factor), round_to_u32(rect.height * scale_factor)}};
}

} // namespace

std::uint32_t round_to_u32(double value) noexcept {
  return saturate<std::uint32_t>(round_half_away(value));
}

std::int32_t round_to_i32(double value) noexcept {
  return saturate<std::int32_t>(round_half_away(value));
}

std::int32_t truncate_to_i32(double value) noexcept { return saturate<std::int32_t>(std::trunc(value)); }

void check_scale_factor(double scale_factor) {
  if (std::signbit(scale_factor) || !std::isnormal(scale_factor)) {
    detail::fatal("scale factor must be a positive normal number");
  }
}

double to_physical(double logical, double scale_factor) {
  check_scale_factor(scale_factor);
  return logical * scale_factor;
}

double to_logical(double physical, double scale_factor) {
  check_scale_factor(scale_factor);
  return physical / scale_factor;
}

LogicalSize<double> to_logical(const Size& size, double scale_factor) {
  if (const auto* logical = std::get_if<LogicalSize<double>>(&size)) return *logical;
  const auto& physical = std::get<PhysicalSize<std::uint32_t>>(size);
  return {to_logical(physical.width, scale_factor), to_logical(physical.height, scale_factor)};
}

LogicalPosition<double> to_logical(const Position& position, double scale_factor) {
  if (const auto* logical = std::get_if<LogicalPosition<double>>(&position)) return *logical;
  const auto& physical = std::get<PhysicalPosition<std::int32_t>>(position);
  return {to_logical(physical.x, scale_factor), to_logical(physical.y, scale_factor)};
}

PhysicalSize<double> to_physical(const Size& size, double scale_factor) {
  if (const auto* logical = std::get_if<LogicalSize<double>>(&size)) {
    return {to_physical(logical->width, scale_factor), to_physical(logical->height, scale_factor)};
  }
  const auto& physical = std::get<PhysicalSize<std::uint32_t>>(size);
  return {static_cast<double>(physical.width), static_cast<double>(physical.height)};
}

PhysicalSize<std::uint32_t> clamp_to_constraints(const SizeConstraints& constraints,
                                                 const Size& size, double scale_factor) {
  constexpr double lowest = std::numeric_limits<double>::lowest();
  constexpr double highest = std::numeric_limits<double>::max();
  const double min_w = round_to_u32(length_or(constraints.min_width, scale_factor, lowest));
  const double min_h = round_to_u32(length_or(constraints.min_height, scale_factor, lowest));
  const double max_w = round_to_u32(length_or(constraints.max_width, scale_factor, highest));
  const double max_h = round_to_u32(length_or(constraints.max_height, scale_factor, highest));
  const PhysicalSize<double> value = to_physical(size, scale_factor);
  const double width = std::min(max_w, std::max(min_w, value.width));
  const double height = std::min(max_h, std::max(min_h, value.height));
  return {round_to_u32(width), round_to_u32(height)};
}

MonitorHandle::MonitorHandle(GdkMonitor* monitor)
    : monitor_(static_cast<GdkMonitor*>(g_object_ref(monitor))) {}

MonitorHandle::MonitorHandle(const MonitorHandle& other) : MonitorHandle(other.monitor_) {}

MonitorHandle::MonitorHandle(MonitorHandle&& other) noexcept
    : monitor_(std::exchange(other.monitor_, nullptr)) {}

MonitorHandle& MonitorHandle::operator=(MonitorHandle other) noexcept {
  std::swap(monitor_, other.monitor_);
  return *this;
}

MonitorHandle::~MonitorHandle() {
  if (monitor_ != nullptr) g_object_unref(monitor_);
}

Result<std::optional<std::string>> MonitorHandle::name() const {
  if (auto status = detail::require_main_thread("MonitorHandle::name"); !status) return status.error();
  const char* model = gdk_monitor_get_model(monitor_);
  if (model == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>{model};
}

Result<PhysicalSize<std::uint32_t>> MonitorHandle::size() const {
  if (auto status = detail::require_main_thread("MonitorHandle::size"); !status) return status.error();
  GdkRectangle rect;
  gdk_monitor_get_geometry(monitor_, &rect);
  const double scale = gdk_monitor_get_scale_factor(monitor_);
  check_scale_factor(scale);
  return physical_rect(rect, scale).size;
}

Result<PhysicalPosition<std::int32_t>> MonitorHandle::position() const {
  if (auto status = detail::require_main_thread("MonitorHandle::position"); !status) {
    return status.error();
  }
  GdkRectangle rect;
  gdk_monitor_get_geometry(monitor_, &rect);
  const double scale = gdk_monitor_get_scale_factor(monitor_);
  check_scale_factor(scale);
  return physical_rect(rect, scale).position;
}

Result<PhysicalRect> MonitorHandle::work_area() const {
  if (auto status = detail::require_main_thread("MonitorHandle::work_area"); !status) {
    return status.error();
  }
  GdkRectangle rect;
  gdk_monitor_get_workarea(monitor_, &rect);
  const double scale = gdk_monitor_get_scale_factor(monitor_);
  check_scale_factor(scale);
  return physical_rect(rect, scale);
}

Result<double> MonitorHandle::scale_factor() const {
  if (auto status = detail::require_main_thread("MonitorHandle::scale_factor"); !status) {
    return status.error();
  }
  return static_cast<double>(gdk_monitor_get_scale_factor(monitor_));
}

std::optional<MonitorHandle> primary_monitor_of(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  return MonitorHandle(monitor);
}

std::vector<MonitorHandle> available_monitors_of(GdkDisplay* display) {
  const int count = gdk_display_get_n_monitors(display);
  std::vector<MonitorHandle> monitors;
  monitors.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) detail::fatal("GdkDisplay reported a monitor index it has no monitor for");
    monitors.emplace_back(monitor);
  }
  return monitors;
}

std::optional<MonitorHandle> monitor_from_point_of(GdkDisplay* display, double x, double y) {
  GdkMonitor* hit = gdk_display_get_monitor_at_point(display, truncate_to_i32(x), truncate_to_i32(y));
  if (hit == nullptr) return std::nullopt;
  GdkRectangle hit_rect;
  gdk_monitor_get_geometry(hit, &hit_rect);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle rect;
    gdk_monitor_get_geometry(monitor, &rect);
    if (gdk_rectangle_equal(&rect, &hit_rect)) return MonitorHandle(monitor);
  }
  return std::nullopt;
}

} // namespace vorn::window_system
