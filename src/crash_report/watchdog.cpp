#include "crash_report/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vorn/shell/app.h>

#include "vorn/core/threads.h"
#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "records/app_data_dir.h"
#include "records/breadcrumbs.h"
#include "crash_report/render_policy.h"
#include "crash_report/session.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

struct SamplerStep {
  std::chrono::milliseconds wait;
  const char* label;
};
constexpr std::array<SamplerStep, 4> kSamplerSteps{{
    {std::chrono::milliseconds(0), "+0s"},
    {std::chrono::milliseconds(1000), "+1s"},
    {std::chrono::milliseconds(4000), "+5s"},
    {std::chrono::milliseconds(10000), "+15s"},
}};
constexpr const char* kLastSamplerStep = "+15s";
constexpr double kMinElapsedSecs = 0.001;
constexpr const char* kGpuFailureReason = "stopped responding (main thread busy for 15 s)";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string utf8_char(char32_t c) {
  if (c == 0) return "?";
  std::string out;
  core::append_utf8(out, c);
  return out;
}

std::string whole_percent(double pct) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", std::round(pct));  // std::round: halves away from zero
  return buf;
}

long system_clock_ticks() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

std::atomic<bool> g_renderer_sampler_running{false};

} // namespace

// ---- heartbeat ----

MainThreadHeartbeat::MainThreadHeartbeat(core::Clock& clock) : clock_(clock), origin_(clock.now()) {}

std::uint64_t MainThreadHeartbeat::seconds_now() const {
  const auto since = clock_.now() - origin_;
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void MainThreadHeartbeat::beat() { last_secs_.store(seconds_now()); }

std::uint64_t MainThreadHeartbeat::stale() const { return saturating_sub(seconds_now(), last_secs_.load()); }

MainThreadHeartbeat& main_thread_heartbeat() {
  static core::SteadyClock clock;
  static MainThreadHeartbeat heartbeat(clock);
  return heartbeat;
}

std::atomic<bool>& renderer_unresponsive() {
  static std::atomic<bool> flag{false};
  return flag;
}

void blocking_sleep(core::Clock& clock, core::Clock::duration delay) {
  // No work guard and no stop(): run() returns only once the waker (a timer
  // here, or another thread advancing a manual clock) has released its hold
  // on this context, so the context never dies under the waker's feet.
  boost::asio::io_context context;
  boost::asio::co_spawn(context, clock.sleep_for(delay), [](std::exception_ptr) {});
  context.run();
}

MainThreadPoster app_main_thread_poster(const shell::App& app) {
  return [app](std::function<void()> task) {
    app.run_on_main_thread(std::move(task));
    return true;
  };
}

// ---- heartbeat watchdog ----

HeartbeatWatchdog::HeartbeatWatchdog(HeartbeatWatchdogDeps deps)
    : deps_(std::move(deps)), previous_wall_secs_(deps_.wall()) {}

std::string HeartbeatWatchdog::hang_detail(std::uint64_t stale) const {
  std::string detail = "no main-thread heartbeat for " + std::to_string(stale) + "s";
  if (sample_) detail += "; " + *sample_;
  return detail;
}

void HeartbeatWatchdog::tick() {
  MainThreadHeartbeat* heartbeat = deps_.heartbeat;
  const std::uint64_t stale = heartbeat->stale();
  // Posted every tick, hung or not: the first one the main thread runs ends the hang.
  (void)deps_.post([heartbeat] { heartbeat->beat(); });

  const std::uint64_t wall = deps_.wall();
  const std::uint64_t jump = saturating_sub(saturating_sub(wall, previous_wall_secs_),
                                            static_cast<std::uint64_t>(kHeartbeatInterval.count()));
  if (jump >= kClockJumpReportSecs) {
    deps_.breadcrumb("clock jumped " + std::to_string(jump) +
                     "s ahead of running time (machine asleep, or the clock was set)");
  }
  previous_wall_secs_ = wall;

  if (stale >= kHangAfterSecs) {
    if (!hung_) {
      deps_.breadcrumb("MAIN THREAD UNRESPONSIVE: no heartbeat for " + std::to_string(stale) + "s");
      sample_ = deps_.sample_main_thread();
      if (sample_) deps_.breadcrumb("main thread sampled at " + *sample_);
      deps_.start_renderer_sampler();
      stamped_ = deps_.note_hang(hang_detail(stale));
      hung_ = true;
    } else if (!stamped_) {
      stamped_ = deps_.note_hang(hang_detail(stale));
    }
    return;
  }
  if (stale < kRecoveredUnderSecs && hung_) {
    deps_.breadcrumb("main thread recovered");
    hung_ = false;
    deps_.note_recovered();
  }
}

void HeartbeatWatchdog::run() {
  for (;;) {
    blocking_sleep(deps_.heartbeat->clock(), kHeartbeatInterval);
    tick();
  }
}

// ---- stack sample ----

std::optional<std::string> write_mainthread_sample(const std::optional<SampleTarget>& target,
                                                   const std::optional<std::filesystem::path>& dir) {
  if (!target || !dir) return std::nullopt;
  const auto path = *dir / kMainThreadSampleFileName;
  (void)core::remove_file_if_present(path);
  if (pthread_kill(target->main_thread, target->signal) != 0) return std::nullopt;
  std::this_thread::sleep_for(kMainThreadSampleWait);  // resumed after interruptions
  const auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  (void)core::remove_file_if_present(path);
  const auto trimmed = core::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> write_mainthread_sample() {
  return write_mainthread_sample(main_thread_sample_target(), app_data_dir());
}

// ---- start ----

void start_main_thread_watchdog(MainThreadPoster post) {
  MainThreadHeartbeat& heartbeat = main_thread_heartbeat();
  heartbeat.beat();
  HeartbeatWatchdogDeps deps;
  deps.heartbeat = &heartbeat;
  deps.post = std::move(post);
  deps.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  deps.sample_main_thread = [] { return write_mainthread_sample(); };
  deps.start_renderer_sampler = [] { start_renderer_sampler(); };
  deps.note_hang = [](std::string_view detail) { return session_state().note_main_thread_hang(detail); };
  deps.note_recovered = [] { (void)session_state().note_main_thread_hang_recovered(); };
  try {
    std::thread([deps = std::move(deps)]() mutable {
      core::name_current_thread("vorn-main-watchdog");
      HeartbeatWatchdog(std::move(deps)).run();
    }).detach();
  } catch (const std::system_error& e) {
    append_breadcrumb(std::string("main-thread watchdog: FAILED to spawn (") + e.what() + ")");
    return;
  }
  append_breadcrumb("main-thread watchdog: armed");
}

void start_main_thread_watchdog(const shell::App& app) { start_main_thread_watchdog(app_main_thread_poster(app)); }

// ---- renderer sampler ----

std::vector<ProcessSample> watchdog_drop_network_process(std::vector<ProcessSample> samples) {
  std::erase_if(samples, [](const ProcessSample& s) { return s.kind == "network"; });
  return samples;
}

void renderer_sampler_run(const RendererSamplerDeps& deps) {
  const double hz = deps.hz < 2 ? 1.0 : static_cast<double>(deps.hz);
  if (deps.voice_phase_note) {
    if (auto note = deps.voice_phase_note()) deps.breadcrumb("renderer hang: native voice " + *note);
  }
  std::vector<ProcessSample> previous;
  std::optional<core::Clock::time_point> previous_at;
  std::optional<double> renderer_main_cpu;

  bool first = true;
  for (const auto& step : kSamplerSteps) {
    if (step.wait.count() > 0) deps.sleep(step.wait);
    if (!first && deps.heartbeat->stale() <= kSamplerFreshHeartbeatSecs && !deps.renderer_unresponsive->load()) {
      break;
    }
    first = false;
    const auto now = deps.heartbeat->clock().now();

    std::vector<ProcessSample> list;
    for (const auto& process : deps.sampler.sample_process_tree()) {
      if (auto sample = deps.sampler.sample_thread_states(process.pid, process.kind)) list.push_back(std::move(*sample));
    }
    list = watchdog_drop_network_process(std::move(list));
    if (list.empty()) deps.breadcrumb(std::string("renderer sample ") + step.label + ": no WebKit web process (gone)");
    if (auto self = deps.sampler.sample_thread_states(deps.self_pid, "shell")) list.push_back(std::move(*self));

    for (const auto& entry : list) {
      std::string cpu_part;
      const auto before = std::find_if(previous.begin(), previous.end(),
                                       [&](const ProcessSample& p) { return p.pid == entry.pid; });
      if (before != previous.end() && previous_at) {
        double elapsed = std::chrono::duration<double>(now - *previous_at).count();
        if (!(elapsed >= kMinElapsedSecs)) elapsed = kMinElapsedSecs;
        const double main_cpu =
            std::round(static_cast<double>(saturating_sub(entry.main_ticks, before->main_ticks)) / hz / elapsed * 100.0);
        const double cpu = std::round(
            static_cast<double>(saturating_sub(entry.process_ticks, before->process_ticks)) / hz / elapsed * 100.0);
        cpu_part = " main-cpu=" + whole_percent(main_cpu) + "% cpu=" + whole_percent(cpu) + "%";
        if (std::strcmp(step.label, kLastSamplerStep) == 0 && entry.kind == "renderer") {
          renderer_main_cpu = std::max(renderer_main_cpu.value_or(main_cpu), main_cpu);
        }
      }
      deps.breadcrumb(std::string("renderer sample ") + step.label + ": " + entry.kind +
                      " pid=" + std::to_string(entry.pid) + " state=" + utf8_char(entry.state) +
                      " main=" + utf8_char(entry.main_state) + " wchan=" + entry.wchan + " syscall=" + entry.syscall +
                      cpu_part + " threads=" + std::to_string(entry.threads) + " rss=" + std::to_string(entry.rss_mb) +
                      "MB anon=" + std::to_string(entry.anon_mb) + "MB");
    }
    previous = std::move(list);
    previous_at = now;
  }

  if (deps.renderer_unresponsive->load() && !deps.exiting() && renderer_main_cpu &&
      *renderer_main_cpu >= kGpuFailureMainCpuPct) {
    deps.note_gpu_render_failure(kGpuFailureReason);
  }
}

void renderer_sampler_run() {
  MainThreadHeartbeat& heartbeat = main_thread_heartbeat();
  const auto self = static_cast<std::uint32_t>(::getpid());
  RendererSamplerDeps deps{ProcSampler("/proc", self)};
  deps.self_pid = self;
  deps.hz = system_clock_ticks();
  deps.heartbeat = &heartbeat;
  deps.renderer_unresponsive = &renderer_unresponsive();
  deps.sleep = [&heartbeat](std::chrono::milliseconds delay) { blocking_sleep(heartbeat.clock(), delay); };
  deps.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  // The voice engine's phase note joins here once the native voice engine exists.
  deps.voice_phase_note = [] { return std::optional<std::string>(); };
  deps.exiting = [] { return session_state().clean_exit_started() || session_state().exit_intended(); };
  deps.note_gpu_render_failure = [](std::string_view reason) { nvidia_render_policy().note_gpu_render_failure(reason); };
  renderer_sampler_run(deps);
}

bool start_renderer_sampler(std::atomic<bool>& running, std::function<void()> body, const BreadcrumbSink& breadcrumb) {
  if (running.exchange(true)) return false;
  try {
    std::thread([&running, body = std::move(body), breadcrumb] {
      core::name_current_thread("vorn-renderer-sampler");
      // Cleared however the run ends, so a later hang can sample again.
      struct ClearOnExit {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag.store(false); }
      } clear{running};
      try {
        body();
      } catch (const std::exception& e) {
        breadcrumb(std::string("renderer sampler: run failed (") + e.what() + ")");
      }
    }).detach();
  } catch (const std::system_error& e) {
    running.store(false);
    breadcrumb(std::string("renderer sampler: FAILED to spawn (") + e.what() + ")");
    return false;
  }
  return true;
}

void start_renderer_sampler() {
  (void)start_renderer_sampler(
      g_renderer_sampler_running, [] { renderer_sampler_run(); },
      [](std::string_view line) { append_breadcrumb(line); });
}

bool renderer_sampler_running() { return g_renderer_sampler_running.load(); }

} // namespace vorn
