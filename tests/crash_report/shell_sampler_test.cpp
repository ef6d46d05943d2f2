#include <gtest/gtest.h>

#include "crash_report/previous_run.h"
#include "crash_report/shell_sampler.h"
#include "proc_fixture.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::FakeProc;
using testing::read_file;
using testing::TempDir;

constexpr std::uint32_t kHost = 500;
constexpr std::uint32_t kRenderer = 600;
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

class ShellSamplerTest : public ::testing::Test {
 protected:
  TempDir proc_dir_;
  TempDir data_;
  FakeProc proc_{proc_dir_.path()};
  FakeClock clock_;
  ShellSamplerRecords records_;
  std::vector<std::string> lines_;
  int census_requests_ = 0;
  std::optional<std::string> census_error_;
  int shell_texts_ = 0;
  std::string session_id_ = kSession;
  bool second_instance_ = false;
  ShellSampler sampler_{deps()};

  ShellSamplerDeps deps() {
    ShellSamplerDeps d{ProcSampler(proc_dir_.path(), kHost)};
    d.records = &records_;
    d.clock = clock_.fn();
    d.breadcrumb = [this](std::string_view line) { lines_.emplace_back(line); };
    d.request_census = [this] {
      ++census_requests_;
      return census_error_;
    };
    d.shell_diagnostics_text = [this] {
      ++shell_texts_;
      return std::optional<std::string>("{\n  \"build_profile\": \"release\"\n}");
    };
    d.data_dir = data_.path();
    d.session_id = [this] { return session_id_; };
    d.second_instance = [this] { return second_instance_; };
    return d;
  }

  // The renderer with `threads` tasks named by `name_of` and `rss_mb`.
  void renderer(std::uint32_t pid, std::uint64_t threads, std::uint64_t rss_mb,
                const std::function<std::string(std::uint64_t)>& name_of = [](std::uint64_t) { return "worker"; }) {
    proc_.process(pid, kHost, "/usr/lib/webkitgtk-4.1/WebKitWebProcess", 10, 10, threads, rss_mb);
    for (std::uint64_t t = 1; t < threads; ++t) proc_.thread(pid, pid + 10000 + static_cast<std::uint32_t>(t), name_of(t));
  }
};

TEST_F(ShellSamplerTest, NoRendererAddsAZeroReadingOnly) {
  proc_.process(601, kHost, "/usr/lib/webkitgtk-4.1/WebKitNetworkProcess");
  sampler_.sample_process_memory();
  EXPECT_EQ(records_.memory_trend(), (std::vector<MemoryReading>{MemoryReading{1700000000, 0}}));
  EXPECT_FALSE(records_.large_reading());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ShellSamplerTest, TrendKeepsTheLastEighteenReadings) {
  renderer(kRenderer, 3, 512);
  for (int i = 0; i < 19; ++i) {
    clock_.set(1700000000 + 10 * i);
    sampler_.sample_process_memory();
  }
  const auto trend = records_.memory_trend();
  ASSERT_EQ(trend.size(), 18U);
  EXPECT_EQ(trend.front(), (MemoryReading{1700000010, 512}));
  EXPECT_EQ(trend.back(), (MemoryReading{1700000180, 512}));
  EXPECT_FALSE(records_.large_reading());  // small renderer: no summary
}

TEST_F(ShellSamplerTest, LargestRendererWinsAndLaterWinsATie) {
  proc_.process(601, kHost, "WebKitWebProcess", 1, 1, 3, 300);
  proc_.process(602, kHost, "WebKitWebProcess", 1, 1, 3, 300);
  proc_.process(603, kHost, "WebKitWebProcess", 1, 1, 3, 200);
  const ProcSampler sampler(proc_.root(), kHost);
  const std::vector<EngineProcess> rest = {{602, "renderer"}, {604, "network"}, {603, "renderer"}};
  const auto best = largest_renderer_rss(sampler, rest, RendererRss{300, 601});
  EXPECT_EQ(best.pid, 602U);
  EXPECT_EQ(best.rss_mb, 300U);
  EXPECT_EQ(largest_renderer_rss(sampler, {}, RendererRss{7, 9}).pid, 9U);
}

TEST(ThreadSummary, NormalisesCountsAndCutsAtTwelve) {
  EXPECT_EQ(normalize_thread_name("pool-1"), "pool-#");
  EXPECT_EQ(normalize_thread_name("pool-333"), "pool-#");
  EXPECT_EQ(normalize_thread_name("a12b3c"), "a#b#c");
  EXPECT_EQ(thread_summary({"pool-#", "pool-#", "pool-#", "main", "b", "a"}, 6, 10),
            "6 threads, 10 MB: pool-# x3, a x1, b x1, main x1");

  std::vector<std::string> twelve;
  for (char c = 'a'; c < 'a' + 12; ++c) twelve.emplace_back(1, c);
  EXPECT_EQ(thread_summary(twelve, 12, 1).find("other"), std::string::npos);
  auto thirteen = twelve;
  thirteen.emplace_back("zz");
  thirteen.emplace_back("zz");
  EXPECT_TRUE(thread_summary(thirteen, 15, 1).starts_with("15 threads, 1 MB: zz x2, a x1,"));
  EXPECT_TRUE(thread_summary(thirteen, 15, 1).ends_with(", k x1, other x1"));
}

TEST_F(ShellSamplerTest, ThreadAlertAtNewHighOnly) {
  renderer(kRenderer, 320, 1000, [](std::uint64_t t) { return "pool-" + std::to_string(t); });
  sampler_.sample_process_memory();
  const std::string summary = "320 threads, 1000 MB: pool-# x319, main x1";
  EXPECT_EQ(records_.large_reading(), summary);
  EXPECT_EQ(lines_, std::vector<std::string>{"renderer thread count high (pid 600): " + summary});
  EXPECT_EQ(sampler_.thread_alert_threshold(), 600U);
  EXPECT_EQ(census_requests_, 1);

  for (std::uint64_t t = 320; t < 330; ++t) proc_.thread(kRenderer, kRenderer + 10000 + static_cast<std::uint32_t>(t), "pool-x");
  sampler_.sample_process_memory();
  EXPECT_EQ(lines_.size(), 1U);
  EXPECT_TRUE(records_.large_reading()->starts_with("330 threads, 1000 MB: "));
  EXPECT_EQ(census_requests_, 1);
}

TEST_F(ShellSamplerTest, MemoryAlertAndFailedCensus) {
  census_error_ = "no window labelled main";
  renderer(kRenderer, 100, 2100);
  sampler_.sample_process_memory();
  ASSERT_EQ(lines_.size(), 2U);
  EXPECT_EQ(lines_[0], "renderer memory high (pid 600): 100 threads, 2100 MB: worker x99, main x1");
  EXPECT_EQ(lines_[1], "page census: request failed (no window labelled main)");
  EXPECT_EQ(sampler_.memory_alert_threshold_mb(), 4096U);
  EXPECT_EQ(sampler_.thread_alert_threshold(), 300U);
}

TEST_F(ShellSamplerTest, LargeButBelowThresholdsStoresSummaryOnly) {
  renderer(kRenderer, 160, 1500);
  sampler_.sample_process_memory();
  EXPECT_EQ(records_.large_reading(), "160 threads, 1500 MB: worker x159, main x1");
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(census_requests_, 0);
}

TEST_F(ShellSamplerTest, SnapshotEverySixthPassReplacedWhole) {
  renderer(kRenderer, 3, 100);
  sampler_.pass();
  const auto path = data_ / kShellSnapshotFileName;
  EXPECT_EQ(read_file(path), std::string(kSession) + "\n1700000000\n{\n  \"build_profile\": \"release\"\n}");
  EXPECT_EQ(testing::file_names(data_.path()), std::set<std::string>{kShellSnapshotFileName});  // no temp file left
  for (int i = 1; i < 6; ++i) sampler_.pass();
  EXPECT_EQ(shell_texts_, 1);
  EXPECT_EQ(records_.memory_trend().size(), 6U);
  clock_.set(1700000060);
  sampler_.pass();
  EXPECT_EQ(shell_texts_, 2);
  EXPECT_TRUE(read_file(path).starts_with(std::string(kSession) + "\n1700000060\n"));
}

TEST_F(ShellSamplerTest, NoSnapshotBeforeTheSessionOrInASecondInstance) {
  const auto path = data_ / kShellSnapshotFileName;
  session_id_.clear();
  sampler_.write_shell_snapshot("{}");
  EXPECT_FALSE(std::filesystem::exists(path));
  session_id_ = kSession;
  second_instance_ = true;
  sampler_.write_shell_snapshot("{}");
  EXPECT_FALSE(std::filesystem::exists(path));
  second_instance_ = false;
  sampler_.write_shell_snapshot("{}");
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The next start reads what the sampler wrote back as the crashed run's last
// snapshot.
TEST_F(ShellSamplerTest, SnapshotIsReadBackAtTheNextStart) {
  sampler_.write_shell_snapshot("{\n  \"a\": 1\n}");
  SessionState session(testing::test_session_deps(data_.path(), clock_));
  SessionMarker m;
  m.session_id = kSession;
  m.started_at = 1699999000;
  m.app_version = kAppVersion;
  m.os = kOsName;
  m.arch = kArchName;
  m.pid = 99999;
  m.frontend_ready = true;
  testing::write_file(data_ / kSessionMarkerFileName, serialize_session_marker(m));
  PreviousRun previous(session, SystemProbe{[](std::uint32_t, std::uint64_t) { return false; },
                                            [] { return std::optional<std::uint64_t>(1600000000); }},
                       [](std::uint64_t) { return std::optional<std::string>(); });
  previous.classify_previous_run(false);
  const auto snapshot = previous.previous_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_alive, 1700000000U);
  EXPECT_EQ(snapshot->text, "{\n  \"a\": 1\n}");
}

} // namespace
} // namespace vorn
