// Crashes through the real host: the host process itself killed with SIGSEGV
// is found as a crash by its next start; its web process killed with SIGSEGV
// is recorded and the page reloaded; a quit through SIGTERM is no crash.
// Everything is observed through the files the host keeps: the session
// marker, the breadcrumbs and the unclean-start count.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_report/previous_run.h"
#include "crash_report/session.h"
#include "records/session_marker.h"
#include "host_process.h"
#include "renderer_process_finder.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::HostProcess;
using testing::read_all;
using testing::TempDir;
using testing::kill_with_sigsegv;
using testing::wait_until;
using testing::web_processes_under;

class HostCrash : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path data() const { return root_.path() / "data" / "chat.vorn.desktop"; }
  [[nodiscard]] std::string crumbs() const { return read_all(data() / ".vorn-breadcrumbs.txt"); }
  [[nodiscard]] std::optional<SessionMarker> marker() const {
    return parse_session_marker(read_all(data() / kSessionMarkerFileName));
  }
  [[nodiscard]] std::string host_log() const { return read_all(root_.path() / "host.log"); }

  // Waits until `host` has claimed its session marker.
  void wait_started(const HostProcess& host) {
    ASSERT_TRUE(wait_until([&] {
      const auto m = marker();
      return m && m->pid == static_cast<std::uint32_t>(host.pid());
    })) << host_log();
  }

  // The classification of the previous run as this start wrote it: a
  // breadcrumb before its start-up line, and a record of the desktop log.
  void expect_start_named(const std::string& outcome) {
    EXPECT_TRUE(wait_until([&] { return testing::logged_previous_run_as(root_.path(), outcome); }))
        << outcome << "\n" << crumbs();
    const std::string text = crumbs();
    const auto said = text.rfind("] " + outcome + "\n");
    ASSERT_NE(said, std::string::npos) << text;
    EXPECT_NE(text.find("=== STARTUP ===", said), std::string::npos) << text;
  }

  TempDir root_;
};

TEST_F(HostCrash, AHostKilledBySigsegvIsACrashAtTheNextStartAndSigtermIsNot) {
  std::optional<SessionMarker> crashed;
  {
    HostProcess host(root_.path());
    wait_started(host);
    // Killed once its fatal-signal capture can write this run's record.
    ASSERT_TRUE(wait_until([&] { return crumbs().find("fatal signal handler: armed") != std::string::npos; }))
        << crumbs();
    crashed = marker();
    const int status = host.end_with(SIGSEGV);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }
  // The dead run's marker and panic record, as the next start finds them.
  ASSERT_EQ(marker(), crashed);
  TempDir copy;
  for (const auto& entry : std::filesystem::directory_iterator(data())) {
    std::filesystem::copy(entry.path(), copy.path() / entry.path().filename());
  }

  {
    HostProcess host(root_.path());
    wait_started(host);
    // The next start counted one unclean start, which it does only for a crash.
    EXPECT_EQ(read_all(data() / kUncleanStreakFileName), "1");
    // The marker is written just before its breadcrumb.
    const std::string session_id = marker()->session_id;
    EXPECT_TRUE(wait_until([&] { return crumbs().find("session start id=" + session_id) != std::string::npos; }))
        << crumbs();

    // The `previous_crash` answer, from the classification the command body
    // reads, over the same files.
    FakeClock clock;
    clock.set(crashed->started_at + 5);
    SessionState session(testing::test_session_deps(copy.path(), clock));
    PreviousRun previous(session, SystemProbe{[](std::uint32_t, std::uint64_t) { return false; },
                                              [] { return std::optional<std::uint64_t>(); }},
                         [](std::uint64_t) { return std::optional<std::string>(); });
    previous.classify_previous_run(false);
    const auto record = previous.previous_crash();
    ASSERT_TRUE(record.has_value()) << crumbs();
    EXPECT_EQ(record->session_id, crashed->session_id);
    EXPECT_EQ(record->kind, CrashKind::kCrash);
    EXPECT_EQ(record->reason, "the app hit an internal error and stopped");
    EXPECT_FALSE(record->panicked);
    EXPECT_EQ(record->unclean_streak, 1U);

    expect_start_named("previous run crashed (crash): the app hit an internal error and stopped");

    const int status = host.end_with(SIGTERM);
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }

  {
    HostProcess host(root_.path());
    wait_started(host);
    expect_start_named("previous run was ended by SIGTERM (logout or system shutdown); not a crash");
    EXPECT_FALSE(std::filesystem::exists(data() / kUncleanStreakFileName));
    host.end_with(SIGTERM);
  }
}

// A run killed without warning once its page was up is told from one that
// stopped in order.
TEST_F(HostCrash, TheNextStartNamesAKilledRun) {
  {
    HostProcess host(root_.path());
    wait_started(host);
    ASSERT_TRUE(wait_until([&] { return crumbs().find("frontend_ready: handshake received") != std::string::npos; }))
        << crumbs();
    host.end_with(SIGKILL);
  }
  HostProcess host(root_.path());
  wait_started(host);
  expect_start_named("previous run was killed or died without a trace (unclean): the app closed without shutting down");
  host.end_with(SIGKILL);
}

TEST_F(HostCrash, AKilledWebProcessIsRecordedAndThePageReloaded) {
  HostProcess host(root_.path());
  wait_started(host);
  ASSERT_TRUE(wait_until([&] { return crumbs().find("renderer watch: attached (webkit2gtk)") != std::string::npos; }))
      << "the host never attached its renderer watch:\n"
      << crumbs();
  // Killed once the page is up: the window may be shown (by the 1.5 s
  // fallback) before the web process has even come up, and the engine aborts
  // the host for a process that dies while it is still being launched.
  ASSERT_TRUE(wait_until([&] {
    return crumbs().find("frontend_ready: handshake received") != std::string::npos;
  })) << crumbs();
  std::vector<pid_t> up;
  ASSERT_TRUE(wait_until([&] {
    up.clear();
    for (const pid_t pid : web_processes_under(host.pid())) {
      if (testing::web_process_connected(pid)) up.push_back(pid);
    }
    return !up.empty();
  })) << host_log();

  for (const pid_t pid : up) {
    ASSERT_TRUE(kill_with_sigsegv(pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  }
  ASSERT_TRUE(wait_until([&] {
    return crumbs().find("renderer recovery: reload issued (attempt 1)") != std::string::npos;
  })) << crumbs();
  const std::string text = crumbs();
  const auto terminated = text.find("RENDERER TERMINATED: renderer process crashed");
  ASSERT_NE(terminated, std::string::npos) << text;
  EXPECT_LT(terminated, text.find("renderer recovery: reload issued (attempt 1)"));

  const auto m = marker();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->renderer_termination, RendererTermination::kCrashed);
  EXPECT_TRUE(m->renderer_termination_at.has_value());
  EXPECT_TRUE(m->renderer_died_at.has_value());
  // The reloaded page is served by a new web process.
  EXPECT_TRUE(wait_until([&] { return !web_processes_under(host.pid()).empty(); }));
  host.end_with(SIGTERM);
}

// The web process killed right after it has come up, before or around the
// first page: the host brings the page back each time (its handshake comes
// after the kill).
class HostEarlyRendererDeath : public HostCrash, public ::testing::WithParamInterface<int> {};

TEST_P(HostEarlyRendererDeath, ThePageComesBack) {
  HostProcess host(root_.path());
  std::vector<pid_t> first;
  const auto guard = std::chrono::steady_clock::now() + testing::kHostGuard;
  auto connected = [&] {
    first = web_processes_under(host.pid());
    return std::any_of(first.begin(), first.end(), testing::web_process_connected);
  };
  while (!connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << host_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  // Only processes that came up: the engine aborts the host for a launching one.
  for (const pid_t pid : web_processes_under(host.pid())) {
    if (testing::web_process_connected(pid)) ::kill(pid, SIGKILL);
  }
  const std::size_t at_kill = crumbs().size();

  ASSERT_TRUE(wait_until([&] {
    return crumbs().find("frontend_ready: handshake received", at_kill) != std::string::npos || !host.running();
  })) << "the page never came back:\n" << crumbs();
  EXPECT_TRUE(host.running()) << host_log();
  EXPECT_EQ(crumbs().find("startup issue detected"), std::string::npos) << crumbs();
  // The page that answered is served by a process started after the kill.
  for (const pid_t pid : web_processes_under(host.pid())) {
    EXPECT_EQ(std::find(first.begin(), first.end(), pid), first.end()) << pid;
  }
  host.end_with(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, HostEarlyRendererDeath, ::testing::Values(0, 100, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

} // namespace
} // namespace vorn
