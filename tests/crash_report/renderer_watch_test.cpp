// The renderer watch without a web engine: terminations and responsiveness
// reports are fed to the handler bodies, reloads are armed on a timer the
// test fires by hand, and time comes from a clock the test sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crash_report/renderer_watch.h"
#include "crash_report/session.h"
#include "crash_report/shell_sampler.h"
#include "test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

constexpr std::uint64_t kT0 = 1'700'000'000;
constexpr const char* kBudgetSpent = "renderer recovery: reload budget spent, leaving the window alone.";

class RendererWatchTest : public ::testing::Test {
 protected:
  RendererWatchTest() : session_(testing::test_session_deps(dir_.path(), clock_)) {
    clock_.set(kT0);
    session_.claim_session(false);
    RendererWatchDeps deps;
    deps.session = &session_;
    deps.clock = clock_.fn();
    deps.monotonic_now = clock_.steady();
    deps.breadcrumb = [this](std::string_view line) { lines_.emplace_back(line); };
    deps.sampler_records = &records_;
    deps.renderer_unresponsive = &unresponsive_;
    deps.note_gpu_render_failure = [this](std::string_view reason) { gpu_notes_.emplace_back(reason); };
    deps.spawn_live_crash_lookup = [this](std::uint64_t t) -> std::optional<std::string> {
      lookups_.push_back(t);
      return lookup_error_;
    };
    deps.start_renderer_sampler = [this] { ++sampler_starts_; };
    deps.log_terminated = [this](std::string_view reason) { logged_.emplace_back(reason); };
    deps.arm_one_shot = [this](std::chrono::milliseconds delay, std::function<void()> body) {
      delays_.push_back(delay);
      armed_.push_back(std::move(body));
    };
    watch_.emplace(std::move(deps));
  }

  // A crash report from the engine, with the armed reload fired.
  void crash_and_fire() {
    const std::size_t before = armed_.size();
    watch_->on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
    for (std::size_t i = before; i < armed_.size(); ++i) armed_[i]();
  }

  [[nodiscard]] std::vector<std::string> lines_with(std::string_view prefix) const {
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.starts_with(prefix); });
    return out;
  }

  [[nodiscard]] SessionMarker marker() const { return *session_.live_marker(); }
  [[nodiscard]] SessionMarker marker_on_disk() const {
    return *parse_session_marker(testing::read_file(dir_.path() / kSessionMarkerFileName));
  }

  TempDir dir_;
  FakeClock clock_;
  SessionState session_;
  ShellSamplerRecords records_;
  std::atomic<bool> unresponsive_{false};
  std::vector<std::string> lines_;
  std::vector<std::string> gpu_notes_;
  std::vector<std::uint64_t> lookups_;
  std::optional<std::string> lookup_error_;
  int sampler_starts_ = 0;
  std::vector<std::string> logged_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> armed_;
  std::optional<RendererWatch> watch_;
};

TEST_F(RendererWatchTest, BudgetAllowsThreeReloadsPerWindow) {
  // Seconds after the first crash of each step, and the attempt it gets
  // (0: the budget is spent).
  struct Step {
    std::uint64_t at;
    std::uint32_t attempt;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"four crashes in a window", {{0, 1}, {10, 2}, {20, 3}, {30, 0}}},
      {"a window lasts 120 s", {{0, 1}, {1, 2}, {2, 3}, {120, 0}}},
      {"121 s after its start a new window opens", {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {121, 1}, {122, 2}}},
      {"a window is counted from its first crash", {{0, 1}, {100, 2}, {110, 3}, {125, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SessionState session(testing::test_session_deps(dir.path(), clock_));
    std::vector<std::string> lines;
    RendererWatchDeps deps;
    deps.session = &session;
    deps.clock = clock_.fn();
    deps.monotonic_now = clock_.steady();
    deps.breadcrumb = [&](std::string_view line) { lines.emplace_back(line); };
    RendererWatch watch(std::move(deps));
    // Each case starts long after any earlier window.
    const std::uint64_t base = kT0 + 10'000;
    for (const auto& step : c.steps) {
      clock_.set(base + step.at);
      const auto attempt = watch.take_reload_attempt();
      EXPECT_EQ(attempt.value_or(0), step.attempt) << "at +" << step.at;
    }
    const auto refused = std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.attempt == 0; });
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kBudgetSpent), refused);
  }
}

// The window is time that passed, whatever the wall clock does meanwhile:
// set back by hours (or to 1970) a spent budget still opens again 121 s
// later, and set forward by hours (or to 2^64-1) it opens no new window.
TEST_F(RendererWatchTest, TheBudgetWindowIgnoresWallClockSteps) {
  struct Case {
    const char* name;
    std::uint64_t wall_after_first;  // where the wall clock is set after the first crash
  };
  const std::vector<Case> cases = {
      {"set back six hours", kT0 - 6 * 3600},
      {"set back to 1970", 0},
      {"set forward six hours", kT0 + 6 * 3600},
      {"set forward a year", kT0 + 365 * 86400},
      {"set to the far end", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock wall;
    FakeClock steady;
    wall.set(kT0);
    steady.set(5'000);
    SessionState session(testing::test_session_deps(dir.path(), wall));
    RendererWatchDeps deps;
    deps.session = &session;
    deps.clock = wall.fn();
    deps.monotonic_now = steady.steady();
    deps.breadcrumb = [](std::string_view) {};
    RendererWatch watch(std::move(deps));
    EXPECT_EQ(watch.take_reload_attempt().value_or(0), 1u);
    wall.set(c.wall_after_first);
    for (std::uint32_t attempt = 2; attempt <= 3; ++attempt) {
      steady.set(steady.now->load() + 1);
      EXPECT_EQ(watch.take_reload_attempt().value_or(0), attempt);
    }
    // Still within the window however far the wall clock went: spent.
    steady.set(5'000 + 120);
    EXPECT_FALSE(watch.take_reload_attempt().has_value());
    // 121 s of time passed since the first crash: a new window.
    steady.set(5'000 + 121);
    EXPECT_EQ(watch.take_reload_attempt().value_or(0), 1u);
  }
}

TEST_F(RendererWatchTest, CrashReloadsAfterHalfASecondWithTheAttemptNumber) {
  crash_and_fire();
  crash_and_fire();
  crash_and_fire();
  crash_and_fire();
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
  EXPECT_EQ(lines_with("renderer recovery:"),
            (std::vector<std::string>{"renderer recovery: reload issued (attempt 1)",
                                      "renderer recovery: reload issued (attempt 2)",
                                      "renderer recovery: reload issued (attempt 3)", kBudgetSpent}));
  clock_.set(kT0 + 121);
  crash_and_fire();
  EXPECT_EQ(lines_.back(), "renderer recovery: reload issued (attempt 1)");
}

TEST_F(RendererWatchTest, EachTerminationReasonIsRecordedAndOnlyDeathsReload) {
  struct Case {
    WebKitWebProcessTerminationReason reason;
    RendererTermination kind;
    const char* text;
    bool reloads;
    bool gpu_note_and_lookup;
  };
  const std::vector<Case> cases = {
      {WEBKIT_WEB_PROCESS_CRASHED, RendererTermination::kCrashed, "renderer process crashed", true, true},
      {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, RendererTermination::kExceededMemoryLimit,
       "renderer process exceeded its memory limit", true, false},
      {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, RendererTermination::kTerminatedByApi,
       "renderer process was terminated by the app", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    armed_.clear();
    gpu_notes_.clear();
    lookups_.clear();
    logged_.clear();
    clock_.set(clock_.fn()() + 1000);  // a fresh budget window each time
    const std::uint64_t now = clock_.fn()();
    watch_->on_web_process_terminated(nullptr, c.reason);

    EXPECT_EQ(lines_.front(), std::string("RENDERER TERMINATED: ") + c.text);
    EXPECT_EQ(armed_.size(), c.reloads ? 1U : 0U);
    EXPECT_EQ(gpu_notes_, c.gpu_note_and_lookup ? std::vector<std::string>{"crashed"} : std::vector<std::string>{});
    EXPECT_EQ(lookups_, c.gpu_note_and_lookup ? std::vector<std::uint64_t>{now} : std::vector<std::uint64_t>{});
    EXPECT_EQ(logged_, std::vector<std::string>{c.text});

    const SessionMarker m = marker_on_disk();
    EXPECT_EQ(m.renderer_termination, c.kind);
    EXPECT_EQ(m.renderer_termination_at, now);
    EXPECT_EQ(m.renderer_died_at, now);
    EXPECT_FALSE(m.crash_record_done);
    EXPECT_FALSE(m.renderer_reload_issued);
  }
}

TEST_F(RendererWatchTest, NothingIsReloadedOrReportedWhileTheProcessExits) {
  struct Case {
    const char* name;
    std::function<void(SessionState&)> begin_exit;
  };
  const std::vector<Case> cases = {
      {"exit intent", [](SessionState& s) { s.mark_exit_intent("user-quit"); }},
      {"clean exit", [](SessionState& s) { s.note_clean_exit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SessionState session(testing::test_session_deps(dir.path(), clock_));
    session.claim_session(false);
    std::vector<std::string> lines;
    std::vector<std::function<void()>> armed;
    RendererWatchDeps deps;
    deps.session = &session;
    deps.clock = clock_.fn();
    deps.breadcrumb = [&](std::string_view line) { lines.emplace_back(line); };
    deps.arm_one_shot = [&](std::chrono::milliseconds, std::function<void()> body) { armed.push_back(std::move(body)); };
    RendererWatch watch(std::move(deps));

    // A reload armed before the exit began stays quiet when it fires after.
    watch.on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
    ASSERT_EQ(armed.size(), 1U);
    c.begin_exit(session);
    armed.front()();
    const auto before = session.live_marker();
    lines.clear();

    watch.on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "renderer terminated during teardown (not reported): renderer process crashed"}));
    EXPECT_EQ(armed.size(), 1U);
    EXPECT_EQ(session.live_marker(), before);
  }
}

TEST_F(RendererWatchTest, AHangNeverHidesARecordedDeath) {
  watch_->on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
  const SessionMarker crashed = marker();
  clock_.set(kT0 + 50);
  watch_->on_web_process_responsive(false);
  EXPECT_EQ(marker_on_disk(), crashed);

  // The other way round a death replaces the hang with fresh times.
  TempDir dir;
  SessionState session(testing::test_session_deps(dir.path(), clock_));
  session.claim_session(false);
  RendererWatchDeps deps;
  deps.session = &session;
  deps.clock = clock_.fn();
  deps.breadcrumb = [](std::string_view) {};
  deps.arm_one_shot = [](std::chrono::milliseconds, std::function<void()>) {};
  RendererWatch watch(std::move(deps));
  watch.on_web_process_responsive(false);
  auto m = *session.live_marker();
  EXPECT_EQ(m.renderer_termination, RendererTermination::kUnresponsive);
  EXPECT_EQ(m.renderer_termination_at, kT0 + 50);
  EXPECT_FALSE(m.renderer_died_at.has_value());
  clock_.set(kT0 + 70);
  watch.on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
  m = *session.live_marker();
  EXPECT_EQ(m.renderer_termination, RendererTermination::kCrashed);
  EXPECT_EQ(m.renderer_termination_at, kT0 + 70);
  EXPECT_EQ(m.renderer_died_at, kT0 + 70);
}

TEST_F(RendererWatchTest, UnresponsiveSetsTheFlagAndSamplesUntilItAnswers) {
  watch_->on_web_process_responsive(false);
  EXPECT_TRUE(unresponsive_.load());
  EXPECT_EQ(sampler_starts_, 1);
  EXPECT_EQ(lines_with("RENDERER TERMINATED:"),
            std::vector<std::string>{"RENDERER TERMINATED: a screen stopped responding"});
  EXPECT_EQ(marker().renderer_termination, RendererTermination::kUnresponsive);
  EXPECT_TRUE(armed_.empty());
  EXPECT_TRUE(gpu_notes_.empty());
  EXPECT_TRUE(lookups_.empty());

  watch_->on_web_process_responsive(true);
  EXPECT_FALSE(unresponsive_.load());
  EXPECT_EQ(lines_.back(), "renderer responsive again");
  EXPECT_EQ(sampler_starts_, 1);
}

TEST_F(RendererWatchTest, WritesTheSamplerEvidenceAndSpawnFailures) {
  watch_->on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
  EXPECT_TRUE(lines_with("renderer memory trend").empty());
  EXPECT_TRUE(lines_with("renderer threads at the last large reading").empty());

  records_.add_reading({kT0 - 20, 900});
  records_.add_reading({kT0 - 10, 0});
  records_.add_reading({kT0, 1200});
  records_.set_large_reading("160 threads, 1200 MB: pool-# x3");
  lookup_error_ = "Resource temporarily unavailable";
  lines_.clear();
  watch_->on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "RENDERER TERMINATED: renderer process crashed",
                        "crash record: FAILED to spawn (Resource temporarily unavailable)",
                        "renderer memory trend (largest web process, MB, 10 s apart, oldest first): 900 0 1200",
                        "renderer threads at the last large reading: 160 threads, 1200 MB: pool-# x3",
                    }));
  EXPECT_EQ(records_.large_reading(), "160 threads, 1200 MB: pool-# x3");
}

TEST_F(RendererWatchTest, AReloadedPageThatComesBackCountsAsRecovered) {
  watch_->on_web_process_terminated(nullptr, WEBKIT_WEB_PROCESS_CRASHED);
  armed_.front()();
  EXPECT_TRUE(marker_on_disk().renderer_reload_issued);
  session_.mark_frontend_ready();
  const SessionMarker m = marker_on_disk();
  EXPECT_TRUE(m.renderer_recovered);
  EXPECT_FALSE(m.renderer_reload_issued);
  EXPECT_FALSE(m.renderer_died_at.has_value());
}

} // namespace
} // namespace vorn
