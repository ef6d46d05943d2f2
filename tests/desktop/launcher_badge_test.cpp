// The launcher badge as a dock sees it: the "Update" signals on a private
// session bus, read with dbus-monitor; and the single warning without a bus.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_bus.h"
#include "desktop/launcher_badge.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kUri = "application://chat.vorn.desktop.desktop";

TEST(LauncherBadgeUri, IsTheApplicationsDesktopFile) {
  EXPECT_EQ(launcher_app_uri("chat.vorn.desktop"), kUri);
}

// The plain run's bus address leads nowhere.
TEST(LauncherBadgeNoBus, OneWarningHoweverManyCounts) {
  desktop_testing::LogCapture log;
  {
    LauncherBadge badge(kUri);
    for (std::uint32_t count : {1u, 2u, 3u}) {
      badge.set_count(count);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(log.count("launcher badge: could not reach the session bus"), 1) << log.all();
}

TEST(LauncherBadgeBus, SignalsAsADockSeesThem) {
  desktop_testing::ChildBus bus;
  const auto result = bus.run("badge", "LauncherBadgeChild.*", "", "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 5 tests")) << result.output;
}

// ---- inside the child ----

// dbus-monitor, started before the badge, writing every Update it sees.
class LauncherBadgeChild : public ::testing::Test {
 protected:
  LauncherBadgeChild() : out_(temp_ / "monitor.txt") {
    monitor_ = ::fork();
    if (monitor_ == 0) {
      std::freopen(out_.c_str(), "w", stdout);
      ::execlp("dbus-monitor", "dbus-monitor", "--session",
               "type='signal',interface='com.canonical.Unity.LauncherEntry'", nullptr);
      ::_exit(127);
    }
    // dbus-monitor says nothing until a signal comes: give it time to become a monitor.
    std::this_thread::sleep_for(1s);
  }
  ~LauncherBadgeChild() override {
    ::kill(monitor_, SIGTERM);
    ::waitpid(monitor_, nullptr, 0);
  }

  // Each Update seen as "<count>/<visible>", waiting until `n` have come.
  std::vector<std::string> updates(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> seen;
    do {
      seen.clear();
      const std::string text = testing::read_all(out_);
      const std::regex update(
          "member=Update\\s+string \"([^\"]*)\"\\s+array \\[\\s+dict entry\\(\\s+string \"count\"\\s+variant\\s+int64 "
          "(-?\\d+)\\s+\\)\\s+dict entry\\(\\s+string \"count-visible\"\\s+variant\\s+boolean (\\w+)");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), update); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), kUri);
        seen.push_back((*it)[2].str() + "/" + (*it)[3].str());
      }
      if (seen.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    // A little longer, to see nothing more arrives.
    std::this_thread::sleep_for(300ms);
    return seen;
  }

  testing::TempDir temp_;
  std::filesystem::path out_;
  pid_t monitor_ = -1;
};

TEST_F(LauncherBadgeChild, RepeatedCountsSendOneSignal) {
  desktop_testing::LogCapture log;
  LauncherBadge badge(kUri);
  for (int i = 0; i < 3; ++i) {
    badge.set_count(3);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(updates(1), ElementsAre("3/true"));
  EXPECT_EQ(log.count("launcher badge: sending unread counts to the dock"), 1);
}

TEST_F(LauncherBadgeChild, ZeroHidesTheCountAndExitClearsOnlyAShowingBadge) {
  {
    LauncherBadge badge(kUri);
    badge.set_count(5);
    std::this_thread::sleep_for(500ms);
    badge.set_count(0);
    std::this_thread::sleep_for(500ms);
    badge.clear_on_exit();
  }
  {
    LauncherBadge badge(kUri);
    badge.set_count(7);
    std::this_thread::sleep_for(500ms);
    badge.clear_on_exit();
  }
  EXPECT_THAT(updates(4), ElementsAre("5/true", "0/false", "7/true", "0/false"));
}

TEST_F(LauncherBadgeChild, CountsQueuedWhileBusyGiveOneSignal) {
  LauncherBadge badge(kUri);
  {
    auto busy = badge.hold_sending();
    badge.set_count(1);
    std::this_thread::sleep_for(100ms);  // the worker has taken 1 and waits on the lock
    for (std::uint32_t count : {2u, 3u, 4u, 5u, 6u}) badge.set_count(count);
  }
  EXPECT_THAT(updates(2), ElementsAre("1/true", "6/true"));
}

// A page may set counts far faster than a stuck bus takes them: only the
// newest waits, however many came.
TEST_F(LauncherBadgeChild, CountsSetWhileTheBusIsStuckHoldOnlyTheNewest) {
  LauncherBadge badge(kUri);
  {
    auto busy = badge.hold_sending();
    badge.set_count(1);
    for (int spin = 0; badge.waiting_counts() != 0 && spin < 20000; ++spin) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(badge.waiting_counts(), 0u) << "the worker never took the first count";
    for (std::uint32_t count = 2; count <= 1'000'000; ++count) {
      badge.set_count(count);
      ASSERT_LE(badge.waiting_counts(), 1u) << "after count " << count;
    }
  }
  EXPECT_THAT(updates(2), ElementsAre("1/true", "1000000/true"));
}

TEST_F(LauncherBadgeChild, ExitWithoutACountSendsNothing) {
  LauncherBadge badge(kUri);
  badge.clear_on_exit();
  EXPECT_TRUE(updates(0).empty());
}

} // namespace
} // namespace vorn
