// Crashes through the real host: the host process itself killed with SIGSEGV
// is found as a crash by its next start; its web process killed with SIGSEGV
// is recorded and the page reloaded; a quit through SIGTERM is no crash.
// Everything is observed through the files the host keeps: the session
// marker, the breadcrumbs and the unclean-start count.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash_report/previous_run.h"
#include "crash_report/session.h"
#include "crash_report/session_marker.h"
#include "renderer_process_finder.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_all;
using testing::TempDir;
using testing::kill_with_sigsegv;
using testing::web_processes_under;

// Guards against a host that never comes up; not measures.
constexpr auto kHostGuard = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(100);

template <typename F>
bool wait_for(F&& done) {
  const auto end = std::chrono::steady_clock::now() + kHostGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// One start of the host with the test's XDG directories; killed and reaped
// when it goes out of scope.
class Host {
 public:
  explicit Host(const std::filesystem::path& root) {
    for (const char* dir : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(root / dir);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    // Everything the child needs is made before fork: the test may have threads.
    std::vector<std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view var(*entry);
      if (var.starts_with("XDG_") || var.starts_with("APPIMAGE=") || var.starts_with("VORN_")) continue;
      vars.emplace_back(var);
    }
    vars.push_back("XDG_DATA_HOME=" + (root / "data").string());
    vars.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    vars.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    vars.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    std::vector<char*> envp;
    for (auto& var : vars) envp.push_back(var.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VORN_DESKTOP_BINARY), nullptr};
    const int log = ::open((root / "host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Killed processes must not leave core files behind.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execve(VORN_DESKTOP_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(log);
  }
  ~Host() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Sends `sig` and reaps the host; the wait status.
  int end_with(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class HostCrash : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path data() const { return root_.path() / "data" / "chat.vorn.desktop"; }
  [[nodiscard]] std::string crumbs() const { return read_all(data() / ".vorn-breadcrumbs.txt"); }
  [[nodiscard]] std::optional<SessionMarker> marker() const {
    return parse_session_marker(read_all(data() / kSessionMarkerFileName));
  }
  [[nodiscard]] std::string host_log() const { return read_all(root_.path() / "host.log"); }

  // Waits until `host` has claimed its session marker.
  void wait_started(const Host& host) {
    ASSERT_TRUE(wait_for([&] {
      const auto m = marker();
      return m && m->pid == static_cast<std::uint32_t>(host.pid());
    })) << host_log();
  }

  TempDir root_;
};

TEST_F(HostCrash, AHostKilledBySigsegvIsACrashAtTheNextStartAndSigtermIsNot) {
  std::optional<SessionMarker> crashed;
  {
    Host host(root_.path());
    wait_started(host);
    // Killed once its fatal-signal capture can write this run's record.
    ASSERT_TRUE(wait_for([&] { return crumbs().find("fatal signal handler: armed") != std::string::npos; }))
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
    Host host(root_.path());
    wait_started(host);
    // The next start counted one unclean start, which it does only for a crash.
    EXPECT_EQ(read_all(data() / kUncleanStreakFileName), "1");
    EXPECT_NE(crumbs().find("session start id=" + marker()->session_id), std::string::npos);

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

    const int status = host.end_with(SIGTERM);
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }

  {
    Host host(root_.path());
    wait_started(host);
    EXPECT_NE(crumbs().find("previous run was ended by SIGTERM (logout or system shutdown); not a crash"),
              std::string::npos)
        << crumbs();
    EXPECT_FALSE(std::filesystem::exists(data() / kUncleanStreakFileName));
    host.end_with(SIGTERM);
  }
}

TEST_F(HostCrash, AKilledWebProcessIsRecordedAndThePageReloaded) {
  Host host(root_.path());
  wait_started(host);
  ASSERT_TRUE(wait_for([&] { return crumbs().find("renderer watch: attached (webkit2gtk)") != std::string::npos; }))
      << "the host never attached its renderer watch:\n"
      << crumbs();
  // A web process killed while it is still being launched is relaunched
  // without a report: wait for the page to be up.
  ASSERT_TRUE(wait_for([&] { return crumbs().find("main window shown (") != std::string::npos; })) << crumbs();
  ASSERT_TRUE(wait_for([&] { return !web_processes_under(host.pid()).empty(); })) << host_log();

  for (const pid_t pid : web_processes_under(host.pid())) {
    ASSERT_TRUE(kill_with_sigsegv(pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  }
  ASSERT_TRUE(wait_for([&] {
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
  EXPECT_TRUE(wait_for([&] { return !web_processes_under(host.pid()).empty(); }));
  host.end_with(SIGTERM);
}

} // namespace
} // namespace vorn
