#pragma once

// Watching the main thread, which runs the GTK/GLib loop and owns every
// window: when it stops turning the whole application freezes.
//
// - The heartbeat watchdog (thread `vorn-main-watchdog`) posts a small task to
//   the main thread every 5 s and looks at how long ago the main thread last
//   ran one. At 20 s it reports a hang once per episode: breadcrumbs, a stack
//   sample of the main thread through the sample signal, the renderer sampler,
//   and a stamp in the session marker. A heartbeat under 10 s old ends the
//   episode. It also notes when the wall clock ran ahead of the monotonic
//   clock (suspend, or a clock set by hand).
// - The renderer sampler (thread `vorn-renderer-sampler`, one run at a time)
//   logs up to four samples of the web engine's processes and of the host at
//   +0, +1, +5 and +15 s; a renderer still flagged unresponsive whose main
//   thread burns 50 % CPU or more at +15 s makes the next launch render on the
//   CPU.
//
// Everything here reports through breadcrumbs and the session marker only; it
// never stops or restarts anything. Time comes from an injected monotonic
// clock so the 5 s / 20 s rules run on a manual clock in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/clock.h>

#include "crash_report/fatal_capture.h"
#include "records/run_files.h"
#include "general/process_samplers.h"

namespace vorn::shell {
class App;
} // namespace vorn::shell

namespace vorn {

inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr std::uint64_t kHangAfterSecs = 20;
inline constexpr std::uint64_t kRecoveredUnderSecs = 10;
inline constexpr std::uint64_t kClockJumpReportSecs = 20;
inline constexpr std::chrono::milliseconds kMainThreadSampleWait{250};
// A renderer sampler step goes on while the heartbeat is at most this old.
inline constexpr std::uint64_t kSamplerFreshHeartbeatSecs = 19;
inline constexpr double kGpuFailureMainCpuPct = 50.0;

using BreadcrumbSink = std::function<void(std::string_view)>;

// Hands a task to the main thread's event loop and wakes it; false when the
// loop is gone (the task then never runs). Never runs the task itself.
using MainThreadPoster = std::function<bool(std::function<void()>)>;

// Posts through the window shell's event-loop proxy.
[[nodiscard]] MainThreadPoster app_main_thread_poster(const shell::App& app);

// Blocks the calling thread until `delay` has passed on `clock` (a manual
// clock wakes it from `advance`).
void blocking_sleep(core::Clock& clock, core::Clock::duration delay);

// The process clock origin and `last_heartbeat_secs`: whole seconds from the
// origin to the last heartbeat the main thread ran. The cell is written by the
// main thread and the watchdog start, read by both watchdog threads, without
// a lock. Any thread.
class MainThreadHeartbeat {
 public:
  explicit MainThreadHeartbeat(core::Clock& clock);

  [[nodiscard]] core::Clock& clock() const { return clock_; }
  // Whole seconds from the origin to now.
  [[nodiscard]] std::uint64_t seconds_now() const;
  // Records a heartbeat now.
  void beat();
  // Seconds since the last heartbeat, 0 when it lies in the future.
  [[nodiscard]] std::uint64_t stale() const;

 private:
  core::Clock& clock_;
  core::Clock::time_point origin_;
  std::atomic<std::uint64_t> last_secs_{0};
};

// The process-wide heartbeat over the steady clock; its origin is taken on
// first use.
[[nodiscard]] MainThreadHeartbeat& main_thread_heartbeat();

// Set while the web engine reports the main web view's web process
// unresponsive; written by the renderer watch, read by the renderer sampler.
[[nodiscard]] std::atomic<bool>& renderer_unresponsive();

struct HeartbeatWatchdogDeps {
  MainThreadHeartbeat* heartbeat = nullptr;
  UnixClock wall = system_unix_seconds;
  MainThreadPoster post;
  BreadcrumbSink breadcrumb;
  // The main thread's stack sample (`write_mainthread_sample`).
  std::function<std::optional<std::string>()> sample_main_thread;
  std::function<void()> start_renderer_sampler;
  // Never waits; false when the session marker was not stamped.
  std::function<bool(std::string_view detail)> note_hang;
  // Never waits; skipped quietly when the marker lock is busy.
  std::function<void()> note_recovered;
};

// The heartbeat watchdog's state machine. Lives on the `vorn-main-watchdog`
// thread; tests call `tick` from their own thread.
class HeartbeatWatchdog {
 public:
  explicit HeartbeatWatchdog(HeartbeatWatchdogDeps deps);

  // One 5-second step after the sleep: post a heartbeat, check the clock
  // jump, then report a hang or its recovery.
  void tick();
  // Sleeps 5 s on the heartbeat's clock and ticks, forever.
  [[noreturn]] void run();

  [[nodiscard]] bool hung() const { return hung_; }
  [[nodiscard]] bool stamped() const { return stamped_; }

 private:
  [[nodiscard]] std::string hang_detail(std::uint64_t stale) const;

  HeartbeatWatchdogDeps deps_;
  bool hung_ = false;
  bool stamped_ = false;
  std::optional<std::string> sample_;
  std::uint64_t previous_wall_secs_ = 0;
};

// Sends the sample signal to `target`'s thread, waits 250 ms and returns the
// trimmed one-line sample the handler wrote to `.vorn-mainthread-sample.txt`
// in `dir`; absent without a target or directory, when the signal cannot be
// sent, or when nothing (or nothing readable) was written in time. The file
// is removed before and after.
[[nodiscard]] std::optional<std::string> write_mainthread_sample(const std::optional<SampleTarget>& target,
                                                                 const std::optional<std::filesystem::path>& dir);
// Same for the armed main thread and `app_data_dir`.
[[nodiscard]] std::optional<std::string> write_mainthread_sample();

// Arms the process-wide watchdog: fresh heartbeat, then the detached thread
// `vorn-main-watchdog`. Setup calls it once on the main thread.
void start_main_thread_watchdog(MainThreadPoster post);
void start_main_thread_watchdog(const shell::App& app);

// Every record whose kind is not exactly "network", in order.
[[nodiscard]] std::vector<ProcessSample> watchdog_drop_network_process(std::vector<ProcessSample> samples);

struct RendererSamplerDeps {
  ProcSampler sampler;
  std::uint32_t self_pid = 0;
  long hz = 100;  // clock ticks per second; under 2 counts as 1
  MainThreadHeartbeat* heartbeat = nullptr;
  const std::atomic<bool>* renderer_unresponsive = nullptr;
  // Waits before a step; the heartbeat's clock gives the sample instants.
  std::function<void(std::chrono::milliseconds)> sleep;
  BreadcrumbSink breadcrumb;
  std::function<std::optional<std::string>()> voice_phase_note;
  // True once an orderly exit has begun or an exit intent is recorded.
  std::function<bool()> exiting;
  std::function<void(std::string_view reason)> note_gpu_render_failure;
};

// One sampler run (the body of `vorn-renderer-sampler`); returns when its
// steps are done or the hang it was started for is over.
void renderer_sampler_run(const RendererSamplerDeps& deps);
// The process-wide run over "/proc", the heartbeat and the render policy.
void renderer_sampler_run();

// Starts `body` on a detached `vorn-renderer-sampler` thread unless `running`
// is already set; `running` is cleared when the body ends, also by an
// exception. Returns whether a run was started.
bool start_renderer_sampler(std::atomic<bool>& running, std::function<void()> body, const BreadcrumbSink& breadcrumb);
// The process-wide start, guarded by `renderer_sampler_running`.
void start_renderer_sampler();
[[nodiscard]] bool renderer_sampler_running();

} // namespace vorn
