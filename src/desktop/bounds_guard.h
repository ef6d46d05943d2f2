#pragma once

// The main-window bounds guard: keeps the main window usable after it
// reappears with a size and position restored from an earlier run, which may
// belong to another scale factor or to a monitor that is elsewhere or gone.
//
// Each pass, on the main thread: a minimized window is left alone. The first
// pass that finds the window visible marks the main window as seen on screen
// (the window-state saves wait for that) and, unless it is maximized or
// fullscreen, corrects a size saved at another monitor's scale (the scale
// check) and fits the window into its monitor's work area. Every pass then
// repairs a size too small or too large for the monitor and applies a
// minimum size that fits it (repair_restore_bounds), and brings back a window
// that lies on no monitor: first its saved size and position, then centred.
//
// Sizes are logical (GTK) units unless called physical (logical × the
// integer GTK scale factor); the window-state file holds physical pixels.
//
// Thread-safety: guard_main_window_bounds, repair_main_window,
// schedule_bounds_guard and the flag may be used from any thread; the guard,
// the repair and the on-screen check run on the main thread;
// settle_bounds_guard blocks its calling thread between the passes. The pure
// planning functions are safe anywhere.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bridge/command_dispatcher.h"
#include "vorn/core/clock.h"
#include "vorn/shell/app.h"

namespace vorn {

// The three passes of the first seconds: about 0.4 s, 2.4 s and 7.4 s after setup.
inline constexpr std::array<std::chrono::milliseconds, 3> kSettleBoundsGuardDelays = {
    std::chrono::milliseconds{400}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000}};

// The usual size of a repaired window and the largest minimum size (logical).
inline constexpr double kRepairedWidth = 1280;
inline constexpr double kRepairedHeight = 800;
inline constexpr double kMinimumWidthCap = 960;
inline constexpr double kMinimumHeightCap = 600;

// False at start; set by the first pass that finds the main window visible and
// not minimized; never cleared.
[[nodiscard]] std::atomic<bool>& main_window_bounds_checked();

// Posts one pass of the guard to the main thread.
void guard_main_window_bounds(const shell::App& app);

// One pass over the window labelled `main`; nothing when there is none. Main thread.
void main_window_bounds_guard(const shell::App& app);

// Posts repair_restore_bounds of the window labelled `main` to the main thread.
void repair_main_window(const shell::App& app);

// Repairs a restored size that does not suit the monitor and applies the
// minimum size; only for the window labelled `main`. Main thread.
void repair_restore_bounds(const shell::WebviewWindow& window);

// True when the window is minimized, or its outer rectangle overlaps a monitor. Main thread.
[[nodiscard]] bool main_window_on_a_monitor(const shell::WebviewWindow& window);

// The settle task's body: waits each delay on `clock`, then posts a pass.
void settle_bounds_guard(const shell::App& app, core::Clock& clock);

// Starts the settle task with `spawn` (a detached thread when empty); nothing
// waits for it.
void schedule_bounds_guard(const shell::App& app, const TaskSpawner& spawn, core::ClockPtr clock);

// ---- planning, on recorded geometry ----

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A monitor as the display reports it, in physical pixels.
struct MonitorGeometry {
  PixelRect full;
  PixelRect work;
  double scale = 1;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// The main window's saved bounds in the window-state file (physical pixels).
struct SavedMainBounds {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The "main" entry of the window-state file's text. None when the text is
// not JSON, repeats a key, or "width", "height", "x" or "y" is missing, not an
// integer, out of range for its type (a width of 2^40 is refused, not wrapped),
// or a size is 0.
[[nodiscard]] std::optional<SavedMainBounds> parse_saved_main_bounds(std::string_view text);

// True when the two share a pixel (sums held at the 32-bit bounds).
[[nodiscard]] bool rects_overlap(const PixelRect& a, const PixelRect& b);

// The wanted size of a restored window: its own when finite and at least
// 400 × 200, else 1280 × 800; at least min(available, 960 × 600), at most the
// available size (960 × 600 when an available side is not positive finite).
[[nodiscard]] LogicalSize fit_restored_size(double width, double height, double available_width,
                                            double available_height);

struct ScaleCheck {
  enum class Outcome {
    keep,        // nothing to change; the work-area clamp follows
    resize,      // set the size to `want`; the clamp follows
    skip_clamp,  // the window's scale is unusable: no clamp either
  };
  Outcome outcome = Outcome::keep;
  LogicalSize want;
  LogicalSize have;
  double saved_scale = 0;
};

// The scale check: the saved size measured at its monitor's scale against the
// window's inner size (physical) at the window's scale.
[[nodiscard]] ScaleCheck plan_scale_check(const SavedMainBounds& saved, const std::optional<MonitorGeometry>& current,
                                          std::span<const MonitorGeometry> monitors, int inner_width,
                                          int inner_height, double window_scale);

struct RestoreRepair {
  LogicalSize minimum;
  LogicalSize have;
  LogicalSize fitted;
  bool resize = false;
};

// The repair of a window with inner size (physical) at `scale` on a monitor
// whose work area is `work_width` × `work_height` (physical); `outer_*` is the
// outer size when known (the decorations are taken off the work area).
[[nodiscard]] RestoreRepair plan_restore_repair(int inner_width, int inner_height, double scale, int work_width,
                                                int work_height, std::optional<std::pair<int, int>> outer);

} // namespace vorn
