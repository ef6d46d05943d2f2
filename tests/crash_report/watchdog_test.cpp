#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <vorn/core/clock.h>

#include "records/session_marker.h"
#include "crash_report/watchdog.h"
#include "proc_fixture.h"
#include "test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeProc;
using testing::read_file;
using testing::TempDir;

// What one watchdog under test did.
struct WatchdogLog {
  std::vector<std::string> lines;
  std::vector<std::string> stamps;
  std::deque<std::function<void()>> posted;
  int samples = 0;
  int sampler_starts = 0;
  int recoveries = 0;
  bool stamp_succeeds = true;
  std::optional<std::string> sample = "pc=0x1 in vorn-desktop+0x10";
};

class HeartbeatRules : public ::testing::Test {
 protected:
  core::ManualClock clock_;
  MainThreadHeartbeat heartbeat_{clock_};
  FakeClock wall_;
  WatchdogLog log_;
  HeartbeatWatchdog watchdog_{deps()};

  HeartbeatWatchdogDeps deps() {
    HeartbeatWatchdogDeps d;
    d.heartbeat = &heartbeat_;
    d.wall = wall_.fn();
    d.post = [this](std::function<void()> task) {
      log_.posted.push_back(std::move(task));
      return true;
    };
    d.breadcrumb = [this](std::string_view line) { log_.lines.emplace_back(line); };
    d.sample_main_thread = [this] {
      ++log_.samples;
      return log_.sample;
    };
    d.start_renderer_sampler = [this] { ++log_.sampler_starts; };
    d.note_hang = [this](std::string_view detail) {
      log_.stamps.emplace_back(detail);
      return log_.stamp_succeeds;
    };
    d.note_recovered = [this] { ++log_.recoveries; };
    return d;
  }

  // The main thread runs what was posted to it.
  void run_main_thread() {
    while (!log_.posted.empty()) {
      log_.posted.front()();
      log_.posted.pop_front();
    }
  }

  // Five seconds pass on both clocks, then the watchdog ticks.
  void step(bool main_thread_responsive) {
    clock_.advance(kHeartbeatInterval);
    wall_.set(wall_.now->load() + 5);
    watchdog_.tick();
    if (main_thread_responsive) run_main_thread();
  }
};

TEST_F(HeartbeatRules, ResponsiveMainThreadReportsNothing) {
  heartbeat_.beat();
  for (int i = 0; i < 12; ++i) step(true);
  EXPECT_TRUE(log_.lines.empty());
  EXPECT_LE(heartbeat_.stale(), 5U);
  EXPECT_FALSE(watchdog_.hung());
}

TEST_F(HeartbeatRules, BlockedMainThreadGivesOneHangThenRecovery) {
  heartbeat_.beat();
  for (int i = 0; i < 6; ++i) step(false);  // 30 s without the main thread
  ASSERT_EQ(log_.lines.size(), 2U);
  EXPECT_EQ(log_.lines[0], "MAIN THREAD UNRESPONSIVE: no heartbeat for 20s");
  EXPECT_EQ(log_.lines[1], "main thread sampled at pc=0x1 in vorn-desktop+0x10");
  EXPECT_EQ(log_.samples, 1);
  EXPECT_EQ(log_.sampler_starts, 1);
  EXPECT_EQ(log_.stamps, std::vector<std::string>{"no main-thread heartbeat for 20s; pc=0x1 in vorn-desktop+0x10"});
  EXPECT_EQ(log_.posted.size(), 6U);  // a heartbeat is posted on every tick, hung or not

  run_main_thread();
  step(true);
  ASSERT_EQ(log_.lines.size(), 3U);
  EXPECT_EQ(log_.lines[2], "main thread recovered");
  EXPECT_EQ(log_.recoveries, 1);

  // A new episode needs its own 20 s.
  for (int i = 0; i < 4; ++i) step(false);
  ASSERT_EQ(log_.lines.size(), 5U);
  EXPECT_EQ(log_.lines[3], "MAIN THREAD UNRESPONSIVE: no heartbeat for 20s");
  EXPECT_EQ(log_.sampler_starts, 2);
}

TEST_F(HeartbeatRules, StaleBetweenTenAndNineteenKeepsTheHang) {
  heartbeat_.beat();
  for (int i = 0; i < 4; ++i) step(false);
  ASSERT_TRUE(watchdog_.hung());
  // The main thread ran once, 15 s ago in the watchdog's eyes at the next tick.
  heartbeat_.beat();
  clock_.advance(10s);
  wall_.set(wall_.now->load() + 10);
  watchdog_.tick();  // stale 10
  EXPECT_TRUE(watchdog_.hung());
  EXPECT_EQ(log_.recoveries, 0);
  EXPECT_EQ(log_.lines.size(), 2U);
}

TEST_F(HeartbeatRules, FailedStampIsRetriedWithoutNewLines) {
  log_.stamp_succeeds = false;
  log_.sample.reset();  // the main thread did not answer the sample signal in time
  heartbeat_.beat();
  for (int i = 0; i < 5; ++i) step(false);
  EXPECT_EQ(log_.lines, std::vector<std::string>{"MAIN THREAD UNRESPONSIVE: no heartbeat for 20s"});
  EXPECT_EQ(log_.stamps, (std::vector<std::string>{"no main-thread heartbeat for 20s", "no main-thread heartbeat for 25s"}));
  log_.stamp_succeeds = true;
  step(false);
  step(false);
  EXPECT_EQ(log_.stamps.size(), 3U);  // stamped at 30 s, then left alone
  EXPECT_EQ(log_.stamps.back(), "no main-thread heartbeat for 30s");
  EXPECT_EQ(log_.samples, 1);
}

TEST_F(HeartbeatRules, WallClockJumpIsReportedWithoutHang) {
  heartbeat_.beat();
  struct Case {
    std::uint64_t wall_advance;
    bool reported;
  };
  for (const Case c : {Case{24, false}, Case{25, true}, Case{65, true}, Case{3, false}}) {
    log_.lines.clear();
    clock_.advance(kHeartbeatInterval);  // suspend does not move the monotonic clock
    wall_.set(wall_.now->load() + c.wall_advance);
    watchdog_.tick();
    run_main_thread();
    if (c.reported) {
      ASSERT_EQ(log_.lines.size(), 1U) << c.wall_advance;
      EXPECT_EQ(log_.lines[0], "clock jumped " + std::to_string(c.wall_advance - 5) +
                                   "s ahead of running time (machine asleep, or the clock was set)");
    } else {
      EXPECT_TRUE(log_.lines.empty()) << c.wall_advance;
    }
  }
  EXPECT_FALSE(watchdog_.hung());
}

TEST(MainThreadSample, AbsentWithoutTargetOrAnswer) {
  TempDir dir;
  EXPECT_FALSE(write_mainthread_sample(std::nullopt, dir.path()));
  const int quiet = SIGRTMIN + 6;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(quiet, &ignore, &old);
  const SampleTarget target{pthread_self(), quiet};
  EXPECT_FALSE(write_mainthread_sample(target, std::nullopt));
  EXPECT_FALSE(write_mainthread_sample(target, dir.path()));  // nobody writes the file
  ::sigaction(quiet, &old, nullptr);
}

// The death-test child: a real main thread, blocked until the watchdog has
// seen 30 s pass, then turning again.
[[noreturn]] void blocked_main_thread_child(const std::filesystem::path& dir) {
  static FakeClock wall;
  auto* session = new SessionState(testing::test_session_deps(dir, wall));
  session->claim_session(false);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (!install_fatal_signal_handler(*session)) ::_exit(3);

  auto* clock = new core::ManualClock;
  auto* heartbeat = new MainThreadHeartbeat(*clock);
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool released = false;
  int drained = 0;

  HeartbeatWatchdogDeps deps;
  deps.heartbeat = heartbeat;
  deps.wall = wall.fn();
  deps.post = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(task));
    cv.notify_all();
    return true;
  };
  deps.breadcrumb = [session](std::string_view line) { session->breadcrumbs().append(line); };
  deps.sample_main_thread = [&] { return write_mainthread_sample(main_thread_sample_target(), dir); };
  deps.start_renderer_sampler = [] {};
  deps.note_hang = [session](std::string_view detail) { return session->note_main_thread_hang(detail); };
  deps.note_recovered = [session] { (void)session->note_main_thread_hang_recovered(); };
  heartbeat->beat();
  std::thread([deps] { HeartbeatWatchdog(deps).run(); }).detach();

  // Drives the watchdog's clock one tick at a time, once it sleeps again.
  auto wait_sleeping = [clock] {
    for (int i = 0; i < 20000 && clock->sleeper_count() == 0; ++i) std::this_thread::sleep_for(1ms);
    if (clock->sleeper_count() == 0) ::_exit(7);
  };
  std::thread driver([&] {
    for (int i = 0; i < 6; ++i) {  // 30 s of a blocked main thread
      wait_sleeping();
      clock->advance(kHeartbeatInterval);
    }
    wait_sleeping();
    {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
    {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, 20s, [&] { return drained > 0; })) ::_exit(8);
    }
    clock->advance(kHeartbeatInterval);
    wait_sleeping();
    std::lock_guard lock(mutex);
    // ends the main loop below
    drained = -1;
    cv.notify_all();
  });

  // The main thread: blocked (for real) until released, then a loop
  // that runs posted tasks.
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return released; });
  while (drained >= 0) {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (drained == 0) drained = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return !queue.empty() || drained < 0; });
  }
  lock.unlock();
  driver.join();
  ::_exit(0);
}

// A real main thread, really blocked: the watchdog on its own thread samples
// it through the armed sample signal and stamps the live session marker.
TEST(MainThreadWatchdog, BlockedMainThreadIsSampledStampedAndRecovers) {
  TempDir dir;
  EXPECT_EXIT(blocked_main_thread_child(dir.path()), ::testing::ExitedWithCode(0), "");

  const std::string crumbs = read_file(dir / kBreadcrumbFileName);
  const std::regex hang_line(R"(\] MAIN THREAD UNRESPONSIVE: no heartbeat for (\d+)s\n)");
  auto hangs = std::distance(std::sregex_iterator(crumbs.begin(), crumbs.end(), hang_line), std::sregex_iterator());
  EXPECT_EQ(hangs, 1) << crumbs;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(crumbs, m, hang_line));
  EXPECT_GE(std::stoi(m[1]), 20);
  EXPECT_TRUE(std::regex_search(crumbs, std::regex(R"(\] main thread sampled at pc=0x[0-9a-f]{16} in [^\n]+\n)")))
      << crumbs;
  const auto hang_at = crumbs.find("MAIN THREAD UNRESPONSIVE");
  const auto recovered_at = crumbs.find("] main thread recovered\n");
  ASSERT_NE(recovered_at, std::string::npos) << crumbs;
  EXPECT_LT(hang_at, recovered_at);
  EXPECT_FALSE(std::filesystem::exists(dir / kMainThreadSampleFileName));

  const auto marker = parse_session_marker(read_file(dir / kSessionMarkerFileName));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->main_thread_hang);
  EXPECT_TRUE(marker->main_thread_hang->starts_with("no main-thread heartbeat for 20s; pc=0x")) << *marker->main_thread_hang;
  EXPECT_TRUE(marker->main_thread_hang_recovered);
}

// ---- renderer sampler ----

constexpr std::uint32_t kHost = 500;
constexpr std::uint32_t kRenderer = 600;

class RendererSampler : public ::testing::Test {
 protected:
  TempDir proc_dir_;
  FakeProc proc_{proc_dir_.path()};
  core::ManualClock clock_;
  MainThreadHeartbeat heartbeat_{clock_};
  std::atomic<bool> unresponsive_{false};
  std::vector<std::string> lines_;
  std::vector<std::string> failures_;
  bool exiting_ = false;
  // Main-thread ticks the renderer burns per second of sampling.
  std::uint64_t renderer_main_per_sec_ = 0;
  bool main_thread_beats_ = false;
  std::uint64_t renderer_main_ticks_ = 100;

  void SetUp() override {
    proc_.process(kHost, 1, "/usr/bin/vorn-desktop");
    proc_.process(kRenderer, kHost, "/usr/lib/webkitgtk-4.1/WebKitWebProcess", 200, renderer_main_ticks_);
    proc_.process(601, kHost, "/usr/lib/webkitgtk-4.1/WebKitNetworkProcess");
  }

  RendererSamplerDeps deps() {
    RendererSamplerDeps d{ProcSampler(proc_.root(), kHost)};
    d.self_pid = kHost;
    d.hz = 100;
    d.heartbeat = &heartbeat_;
    d.renderer_unresponsive = &unresponsive_;
    d.sleep = [this](std::chrono::milliseconds wait) {
      clock_.advance(wait);
      renderer_main_ticks_ += renderer_main_per_sec_ * static_cast<std::uint64_t>(wait.count()) / 1000;
      proc_.ticks(kRenderer, kHost, 200 + renderer_main_ticks_, renderer_main_ticks_);
      if (main_thread_beats_) heartbeat_.beat();
    };
    d.breadcrumb = [this](std::string_view line) { lines_.emplace_back(line); };
    d.voice_phase_note = [] { return std::optional<std::string>("phase=connected gen=3 12.5s since join"); };
    d.exiting = [this] { return exiting_; };
    d.note_gpu_render_failure = [this](std::string_view reason) { failures_.emplace_back(reason); };
    return d;
  }

  [[nodiscard]] std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

TEST_F(RendererSampler, UnresponsiveRendererIsSampledFourTimesAndTripsCpuRendering) {
  unresponsive_ = true;
  main_thread_beats_ = true;  // the main thread itself is fine
  renderer_main_per_sec_ = 60;
  renderer_sampler_run(deps());

  EXPECT_EQ(lines_.front(), "renderer hang: native voice phase=connected gen=3 12.5s since join");
  const auto renderer = lines_with(": renderer pid=600");
  ASSERT_EQ(renderer.size(), 4U);
  EXPECT_EQ(renderer[0], "renderer sample +0s: renderer pid=600 state=S main=S wchan=- syscall=futex(202) "
                         "threads=12 rss=400MB anon=200MB");
  EXPECT_EQ(renderer[3], "renderer sample +15s: renderer pid=600 state=S main=S wchan=- syscall=futex(202) "
                         "main-cpu=60% cpu=60% threads=12 rss=400MB anon=200MB");
  EXPECT_EQ(lines_with(": shell pid=500").size(), 4U);
  EXPECT_TRUE(lines_with("network").empty());
  EXPECT_EQ(failures_, std::vector<std::string>{"stopped responding (main thread busy for 15 s)"});
}

TEST_F(RendererSampler, GpuTripNeedsFiftyPercentAndNoExit) {
  struct Case {
    std::uint64_t per_sec;
    bool exiting;
    bool trips;
  };
  for (const Case c : {Case{49, false, false}, Case{50, false, true}, Case{80, true, false}}) {
    failures_.clear();
    unresponsive_ = true;
    main_thread_beats_ = true;
    exiting_ = c.exiting;
    renderer_main_per_sec_ = c.per_sec;
    renderer_sampler_run(deps());
    EXPECT_EQ(!failures_.empty(), c.trips) << c.per_sec;
  }
}

TEST_F(RendererSampler, MainThreadHangAloneStopsOnceHeartbeatIsFresh) {
  heartbeat_.beat();
  clock_.advance(25s);  // a hang of 25 s
  auto d = deps();
  int sleeps = 0;
  auto inner = d.sleep;
  d.sleep = [&](std::chrono::milliseconds wait) {
    inner(wait);
    if (++sleeps == 2) heartbeat_.beat();  // the main thread turns again before +5s
  };
  renderer_sampler_run(d);
  EXPECT_EQ(lines_with("renderer sample +0s: renderer").size(), 1U);
  EXPECT_EQ(lines_with("renderer sample +1s: renderer").size(), 1U);
  EXPECT_TRUE(lines_with("+5s").empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(RendererSampler, NoWebProcessIsReportedGone) {
  unresponsive_ = true;
  main_thread_beats_ = true;
  std::filesystem::remove_all(proc_.root() / std::to_string(kRenderer));
  auto d = deps();
  d.sleep = [this](std::chrono::milliseconds wait) { clock_.advance(wait); };
  renderer_sampler_run(d);
  EXPECT_EQ(lines_with("no WebKit web process (gone)").size(), 4U);
  EXPECT_EQ(lines_with("renderer sample +0s: no WebKit web process (gone)").size(), 1U);
  EXPECT_EQ(lines_with(": shell pid=500").size(), 4U);
}

TEST(RendererSamplerStart, OneRunAtATime) {
  std::atomic<bool> running{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> lines;
  auto crumb = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_TRUE(start_renderer_sampler(running, [released] { released.wait(); }, crumb));
  EXPECT_FALSE(start_renderer_sampler(running, [] {}, crumb));
  release.set_value();
  for (int i = 0; i < 10000 && running.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(running.load());
  // A run that throws still hands the guard back.
  EXPECT_TRUE(start_renderer_sampler(running, [] { throw std::runtime_error("boom"); }, crumb));
  for (int i = 0; i < 10000 && running.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(running.load());
}

TEST(WatchdogNetworkFilter, DropsOnlyNetworkKeepingOrder) {
  std::vector<ProcessSample> list(4);
  list[0].kind = "renderer";
  list[1].kind = "network";
  list[2].kind = "gpu";
  list[3].kind = "Network";
  const auto kept = watchdog_drop_network_process(list);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept[0].kind, "renderer");
  EXPECT_EQ(kept[1].kind, "gpu");
  EXPECT_EQ(kept[2].kind, "Network");
}

} // namespace
} // namespace vorn
