#pragma once

// Screen geometry: logical units (what GTK and GDK use) and physical pixels
// (what callers of this layer see), the conversions between them, the monitor
// handle and the monitor queries on a display.
//
// A physical value is the logical one times the integer GTK scale factor.
// Every float-to-integer conversion rounds half away from zero, saturates at
// the target type's bounds and maps NaN to 0. A scale factor that is not a
// positive normal number is a programming error and stops the process.
//
// The conversions are pure and run on any thread; everything that asks GDK
// runs on the GTK main thread and refuses other threads with an error.

#include <gdk/gdk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/window_system/result.h"

namespace vorn::window_system {

template <class T>
struct LogicalSize {
  T width{};
  T height{};
  friend constexpr bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

template <class T>
struct PhysicalSize {
  T width{};
  T height{};
  friend constexpr bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

template <class T>
struct LogicalPosition {
  T x{};
  T y{};
  friend constexpr bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

template <class T>
struct PhysicalPosition {
  T x{};
  T y{};
  friend constexpr bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A size passed into the layer: logical, or physical pixels.
using Size = std::variant<LogicalSize<double>, PhysicalSize<std::uint32_t>>;
// A position passed into the layer: logical, or physical pixels.
using Position = std::variant<LogicalPosition<double>, PhysicalPosition<std::int32_t>>;

struct LogicalLength {
  double value = 0.0;
  friend constexpr bool operator==(const LogicalLength&, const LogicalLength&) = default;
};
struct PhysicalLength {
  std::int32_t value = 0;
  friend constexpr bool operator==(const PhysicalLength&, const PhysicalLength&) = default;
};
// One dimension of a size constraint.
using Length = std::variant<LogicalLength, PhysicalLength>;

struct SizeConstraints {
  std::optional<Length> min_width;
  std::optional<Length> min_height;
  std::optional<Length> max_width;
  std::optional<Length> max_height;
  friend bool operator==(const SizeConstraints&, const SizeConstraints&) = default;
};

// Float to integer: half away from zero, saturating, NaN gives 0.
[[nodiscard]] std::uint32_t round_to_u32(double value) noexcept;
[[nodiscard]] std::int32_t round_to_i32(double value) noexcept;
// Float to integer truncating toward zero, saturating, NaN gives 0 (GDK points).
[[nodiscard]] std::int32_t truncate_to_i32(double value) noexcept;

// Stops the process unless `scale_factor` is positive, finite and normal.
void check_scale_factor(double scale_factor);

[[nodiscard]] double to_physical(double logical, double scale_factor);
[[nodiscard]] double to_logical(double physical, double scale_factor);

// A size or position in logical units, as floats.
[[nodiscard]] LogicalSize<double> to_logical(const Size& size, double scale_factor);
[[nodiscard]] LogicalPosition<double> to_logical(const Position& position, double scale_factor);
// A size in physical pixels, as floats.
[[nodiscard]] PhysicalSize<double> to_physical(const Size& size, double scale_factor);

// The size clamped into the constraints, as physical pixels. Callers keep
// every minimum at or below its maximum; otherwise the maximum wins.
[[nodiscard]] PhysicalSize<std::uint32_t> clamp_to_constraints(const SizeConstraints& constraints,
                                                               const Size& size,
                                                               double scale_factor);

// A rectangle in physical pixels.
struct PhysicalRect {
  PhysicalPosition<std::int32_t> position;
  PhysicalSize<std::uint32_t> size;
  friend constexpr bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// A counted reference to one GdkMonitor. Copies share the monitor. Created and
// queried on the GTK main thread; a query from another thread answers an error.
// Dropping a handle from another thread is safe (GdkMonitor is a plain GObject).
class MonitorHandle {
 public:
  // Takes a new reference to `monitor` (not null).
  explicit MonitorHandle(GdkMonitor* monitor);
  MonitorHandle(const MonitorHandle& other);
  MonitorHandle(MonitorHandle&& other) noexcept;
  MonitorHandle& operator=(MonitorHandle other) noexcept;
  ~MonitorHandle();

  // The monitor's model, or none when GDK has none.
  [[nodiscard]] Result<std::optional<std::string>> name() const;
  [[nodiscard]] Result<PhysicalSize<std::uint32_t>> size() const;
  [[nodiscard]] Result<PhysicalPosition<std::int32_t>> position() const;
  [[nodiscard]] Result<PhysicalRect> work_area() const;
  [[nodiscard]] Result<double> scale_factor() const;

  [[nodiscard]] GdkMonitor* gdk_monitor() const noexcept { return monitor_; }
  friend bool operator==(const MonitorHandle& a, const MonitorHandle& b) noexcept {
    return a.monitor_ == b.monitor_;
  }

 private:
  GdkMonitor* monitor_;
};

// Monitor queries on a display. Main thread only (they ask GDK unchecked; the
// window and the window target offer checked forms).
[[nodiscard]] std::optional<MonitorHandle> primary_monitor_of(GdkDisplay* display);
// Monitors in index order; an empty list when there are none.
[[nodiscard]] std::vector<MonitorHandle> available_monitors_of(GdkDisplay* display);
// The monitor at a point in GDK screen coordinates (the fraction is dropped);
// of monitors with equal geometry the lower index; none outside every monitor.
[[nodiscard]] std::optional<MonitorHandle> monitor_from_point_of(GdkDisplay* display, double x,
                                                                 double y);

} // namespace vorn::window_system
