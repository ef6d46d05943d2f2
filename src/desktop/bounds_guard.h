#pragma once

// The main-window bounds guard: keeps the main window usable after it
// reappears with a size and position restored from an earlier run, which may
// belong to a monitor that is gone or elsewhere now.
//
// Each pass, on the main thread: a minimized window is left alone. The first
// pass that finds the window visible marks the main window as seen on screen
// (the window-state saves wait for that) and, unless the window is maximized
// or fullscreen, fits it into its monitor's work area. Every pass then checks
// that a window that is not maximized overlaps some monitor; one that does
// not gets its saved size and position back from the window-state file and,
// when that still leaves it off every monitor, is centred on the primary
// monitor.
//
// All geometry is in GDK's logical units, the units of the window-state file.
//
// Thread-safety: guard_main_window_bounds, schedule_bounds_guard and the flag
// may be used from any thread; main_window_bounds_guard runs on the main
// thread; settle_bounds_guard blocks its calling thread between the passes.

#include <array>
#include <atomic>
#include <chrono>

#include "bridge/command_dispatcher.h"
#include "vorn/core/clock.h"
#include "vorn/shell/app.h"

namespace vorn {

// The three passes of the first seconds: about 0.4 s, 2.4 s and 7.4 s after setup.
inline constexpr std::array<std::chrono::milliseconds, 3> kSettleBoundsGuardDelays = {
    std::chrono::milliseconds{400}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000}};

// False at start; set by the first pass that finds the main window visible and
// not minimized; never cleared.
[[nodiscard]] std::atomic<bool>& main_window_bounds_checked();

// Posts one pass of the guard to the main thread.
void guard_main_window_bounds(const shell::App& app);

// One pass over the window labelled `main`; nothing when there is none. Main thread.
void main_window_bounds_guard(const shell::App& app);

// The settle task's body: waits each delay on `clock`, then posts a pass.
void settle_bounds_guard(const shell::App& app, core::Clock& clock);

// Starts the settle task with `spawn` (a detached thread when empty); nothing
// waits for it.
void schedule_bounds_guard(const shell::App& app, const TaskSpawner& spawn, core::ClockPtr clock);

} // namespace vorn
