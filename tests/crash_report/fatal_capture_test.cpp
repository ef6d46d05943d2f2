#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "crash_report/fatal_capture.h"
#include "crash_report/previous_run.h"
#include "records/breadcrumbs.h"
#include "child_process.h"
#include "test_support.h"
#include "sanitized_build.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::test_session_deps;

constexpr const char* kSessionId = "11111111-2222-4333-8444-555555555555";

// Runs in the death-test child: a claimed session with armed handlers.
SessionState& armed_session(const std::filesystem::path& dir) {
  static FakeClock clock;
  auto* session = new SessionState(test_session_deps(dir, clock));  // lives until the child dies
  session->claim_session(false);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  install_panic_hook(*session);
  if (!install_fatal_signal_handler(*session)) ::_exit(3);
  return *session;
}

// Throws past a noexcept frame, so the exception reaches std::terminate
// rather than the test framework's own handler.
template <typename E>
void throw_uncaught(E e) {
  const auto pending = std::make_exception_ptr(e);
  [&]() noexcept { std::rethrow_exception(pending); }();
}

std::string hex_word_re() { return "0x[0-9a-f]{16}"; }

class FatalSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(FatalSignalTest, RaisedSignalLeavesPanicFile) {
  const int sig = GetParam();
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        ::raise(sig);
      },
      ::testing::KilledBySignal(sig), "");
  const std::string text = read_file(dir / kPanicFileName);
  const std::regex expected(std::string(kSessionId) + "\n[0-9]+\n" + std::regex_replace(fatal_signal_text(sig), std::regex(R"([()])"), R"(\$&)") +
                            "\npc=" + hex_word_re() + " fault=" + hex_word_re() + " in [^ ]+\\+" + hex_word_re());
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_LE(text.size(), kPanicImageBytes);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kPanicFileName) + ".tmp")));
}

INSTANTIATE_TEST_SUITE_P(AllFatalSignals, FatalSignalTest,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP));

TEST(FatalCapture, RealFaultNamesThisExecutable) {
  VORN_SKIP_UNDER_SANITIZERS("the null store is undefined behaviour, which UBSan reports before the fault");
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        volatile int* null_ptr = nullptr;
        *null_ptr = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string text = read_file(dir / kPanicFileName);
  EXPECT_NE(text.find("SIGSEGV (invalid memory access)\npc="), std::string::npos) << text;
  EXPECT_NE(text.find(" fault=0x0000000000000000 in "), std::string::npos) << text;
}

TEST(FatalCapture, UncaughtExceptionIsPanicAndAbortKeepsItsFile) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        throw_uncaught(std::runtime_error("boom"));
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string text = read_file(dir / kPanicFileName);
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kSessionId) +
                                                "\n[0-9]+\npanic at unknown:0:0 on thread 'main': boom")))
      << text;
  EXPECT_NE(read_file(dir / kBreadcrumbFileName).find("PANIC: panic at unknown:0:0 on thread 'main': boom"),
            std::string::npos);
}

TEST(FatalCapture, CrashDuringTeardownLeavesNoPanicFile) {
  TempDir dir;
  EXPECT_EXIT(
      {
        SessionState& session = armed_session(dir.path());
        session.note_clean_exit();
        throw_uncaught(42);  // not a string payload
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_FALSE(std::filesystem::exists(dir / kPanicFileName));
  EXPECT_NE(read_file(dir / kBreadcrumbFileName)
                .find("PANIC DURING TEARDOWN (not reported): panic at unknown:0:0 on thread 'main': panic"),
            std::string::npos);
}

TEST(FatalCapture, SigtermLeavesBreadcrumbAndShutdownRecord) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(std::regex_search(read_file(dir / kBreadcrumbFileName),
                                std::regex("\\[[0-9]+\\] SIGTERM received: the system or another program asked "
                                           "Vorn to quit \\(logout, shutdown, kill\\)\n$")));
  EXPECT_TRUE(std::regex_match(read_file(dir / kExitSignalFileName),
                               std::regex(std::string(kSessionId) + "\n[0-9]+\nSIGTERM")));
  EXPECT_FALSE(std::filesystem::exists(dir / kPanicFileName));
}

TEST(FatalCapture, NextStartTreatsSigtermAsShutdownNotCrash) {
  TempDir dir;
  EXPECT_EXIT(
      {
        SessionState& session = armed_session(dir.path());
        session.mark_frontend_ready();
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  FakeClock clock;
  SessionState next(test_session_deps(dir.path(), clock, "22222222-2222-4333-8444-555555555555"));
  PreviousRun run(next, SystemProbe{[](std::uint32_t, std::uint64_t) { return false; }, [] {
                    return std::optional<std::uint64_t>();
                  }},
                  {});
  run.classify_previous_run(false);
  EXPECT_FALSE(run.previous_crash());
  EXPECT_NE(read_file(dir / kBreadcrumbFileName).find("previous run was ended by SIGTERM (logout or system shutdown); not a crash"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / kExitSignalFileName));
}

// Once routed, a SIGTERM is recorded as before and then handed to the quit,
// which ends the process in its own time; past its deadline the quit ends it
// as the signal would have.
TEST(FatalCapture, RoutedSigtermIsRecordedAndHandedToTheQuit) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        std::promise<void> asked;
        if (!route_sigterm_to_quit([&asked] { asked.set_value(); })) std::_Exit(3);
        ::raise(SIGTERM);
        asked.get_future().wait();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(dir / kBreadcrumbFileName).find("] SIGTERM received: the system or another program asked"),
            std::string::npos);
  EXPECT_TRUE(std::regex_match(read_file(dir / kExitSignalFileName),
                               std::regex(std::string(kSessionId) + "\n[0-9]+\nSIGTERM")));
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        if (!route_sigterm_to_quit([] { end_by_termination_signal(); })) std::_Exit(3);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// WebKit asks glibc for the main thread's stack bounds while it starts, and
// glibc holds a lock while it reads them from /proc/self/maps. A SIGTERM that
// lands there, before the quit is routed, must still end the process: nothing
// the handler runs may wait on that lock. Each round signals a child whose
// main thread does nothing but that call, once it is under way.
TEST(FatalCapture, SigtermDuringAStackBoundsQueryStillEndsTheProcess) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      armed_session(dir.path());
      static std::atomic<bool> querying{false};
      const pthread_t main_thread = ::pthread_self();
      std::thread([main_thread] {
        while (!querying.load()) std::this_thread::yield();
        ::pthread_kill(main_thread, SIGTERM);
      }).detach();
      for (;;) {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) ::pthread_attr_destroy(&attr);
        querying.store(true);
      }
    }
    int status = 0;
    const bool ended = testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                           std::chrono::seconds(20));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "round " << round << ": the child did not end after its SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "round " << round << ": status " << status;
  }
}

// Waits for `pid` to end; false (and the child killed) when it has not
// ended within `limit`, as a handler that waits on a lock for ever would.
bool ended_within(pid_t pid, int& status, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::poll(nullptr, 0, 1);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// Appends page lines until `stop` is readable: long ones, so that every
// fourth append cuts the file, but each within the page's share, so that they
// never push the host's own lines (the termination line among them) out.
void cut_until_stopped(const std::filesystem::path& dir, int stop) {
  const BreadcrumbLog log(dir);
  const std::string page_line = "attachment: " + std::string(kBreadcrumbPageShareBytes - 64, 'p');
  pollfd stopped{stop, POLLIN, 0};
  while (::poll(&stopped, 1, 0) == 0) log.append(page_line);
}

// The termination lines in `text`; each must be whole.
int whole_termination_lines(const std::string& text, const std::string& what) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    if (!std::regex_match(line, std::regex("\\[[0-9]+\\] " + what + ".*"))) return -1;
    ++count;
  }
  return count;
}

// A termination line written while cuts run (in another process, or on
// another thread of the dying process) is in the file once they are done:
// a cut keeps whatever was appended to the old file after its read. Every
// round the signal lands at another moment of a cut.
TEST(FatalCapture, TerminationLineSurvivesConcurrentCuts) {
  constexpr int kRounds = 120;
  const std::string what = "SIGTERM received: ";
  for (const bool cutter_in_victim : {false, true}) {
    SCOPED_TRACE(cutter_in_victim ? "cuts on another thread of the dying process" : "cuts in another process");
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      TempDir dir;
      int stop[2];
      ASSERT_EQ(::pipe(stop), 0);
      pid_t cutter = -1;
      if (!cutter_in_victim) {
        cutter = ::fork();
        ASSERT_GE(cutter, 0);
        if (cutter == 0) {
          cut_until_stopped(dir.path(), stop[0]);
          ::_exit(0);
        }
      }
      const pid_t victim = ::fork();
      ASSERT_GE(victim, 0);
      if (victim == 0) {
        armed_session(dir.path());
        if (cutter_in_victim) std::thread([&] { cut_until_stopped(dir.path(), stop[0]); }).detach();
        // Until the file has been cut at least once, then a little more each round.
        while (::access((dir / kBreadcrumbFileName).c_str(), F_OK) != 0) ::sched_yield();
        const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(97 * (round % 23));
        while (std::chrono::steady_clock::now() < at) {
        }
        ::raise(SIGTERM);
        ::_exit(9);
      }
      int status = 0;
      ASSERT_TRUE(ended_within(victim, status, std::chrono::seconds(20))) << "round " << round;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "round " << round << ": status " << status;
      ASSERT_EQ(::write(stop[1], "s", 1), 1);
      if (cutter > 0) {
        ASSERT_TRUE(ended_within(cutter, status, std::chrono::seconds(20)));
      }
      ::close(stop[0]);
      ::close(stop[1]);
      const int lines = whole_termination_lines(read_file(dir / kBreadcrumbFileName), what);
      ASSERT_GE(lines, 0) << "round " << round << ": a torn termination line";
      if (lines == 0) ++lost;
    }
    EXPECT_EQ(lost, 0) << "termination lines lost in " << lost << " of " << kRounds << " rounds";
  }
}

// The handler never waits for ever on the file's lock: not when the dying
// thread holds it itself (it was interrupted in an append), not when another
// process never lets go. It writes its line anyway and the process ends.
TEST(FatalCapture, TerminationLineIsWrittenWhileTheLockIsHeld) {
  for (const bool held_by_victim : {true, false}) {
    SCOPED_TRACE(held_by_victim ? "held by the dying thread" : "held by another process");
    TempDir dir;
    const auto file = dir / kBreadcrumbFileName;
    int armed[2];
    int go[2];
    ASSERT_EQ(::pipe(armed), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      armed_session(dir.path());
      char c = 0;
      if (::write(armed[1], "a", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(7);
      if (held_by_victim) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(8);
      }
      ::raise(SIGTERM);
      ::_exit(9);
    }
    char c = 0;
    ASSERT_EQ(::read(armed[0], &c, 1), 1);
    int holder = -1;
    if (!held_by_victim) {
      holder = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_TRUE(ended_within(victim, status, std::chrono::seconds(20))) << "the handler waited on the lock";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    if (holder >= 0) ::close(holder);
    for (const int fd : {armed[0], armed[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(whole_termination_lines(read_file(file), "SIGTERM received: "), 1);
  }
}

TEST(FatalCapture, SighupOnlyAppendsBreadcrumb) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        ::raise(SIGHUP);
      },
      ::testing::KilledBySignal(SIGHUP), "");
  EXPECT_NE(read_file(dir / kBreadcrumbFileName).find("] SIGHUP received: the terminal or session that started Vorn went away\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / kExitSignalFileName));
}

TEST(FatalCapture, SampleSignalWritesMainThreadSample) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        const auto target = main_thread_sample_target();
        if (!target) ::_exit(4);
        std::thread([&] { pthread_kill(target->main_thread, target->signal); }).join();
        const std::string sample = read_file(dir / kMainThreadSampleFileName);
        // The main thread waits in join, under frames of this program: the
        // walk up its stack, bounded by where that stack began, names some.
        const bool ok = std::regex_match(
            sample, std::regex("pc=0x[0-9a-f]{16} in [^ ]+\\+0x[0-9a-f]{16}; stack:( < \\??[^ ]+\\+0x[0-9a-f]{16})+"));
        ::_exit(ok && sample.size() <= kSampleBytes ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FatalCapture, ForgetCaughtPanicRemovesFile) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        panic_hook(PanicInfo{"a.cpp:1:2", std::string("tray failed"), "main"});
        const bool written = std::filesystem::exists(dir / kPanicFileName) && panic_recorded();
        forget_caught_panic();
        ::_exit(written && !panic_recorded() && !std::filesystem::exists(dir / kPanicFileName) ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(dir / kBreadcrumbFileName).find("panic was caught and recovered; not counted as a crash"),
            std::string::npos);
}

// Every frontend-ready stamp asks for a fresh module table; with no object
// loaded since the last one, none is built (tables are never freed).
TEST(FatalCapture, RepeatedModuleTableRefreshesKeepTheHeapFlat) {
  TempDir dir;
  EXPECT_EXIT(
      {
        armed_session(dir.path());
        refresh_module_table();
        const std::size_t before = ::mallinfo2().uordblks;
        for (int i = 0; i < 2000; ++i) refresh_module_table();
        const std::size_t after = ::mallinfo2().uordblks;
        constexpr std::size_t kSlack = 2 * 1024 * 1024;
        ::_exit(after <= before + kSlack ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
  // The one table made when the handlers were armed.
  const std::string crumbs = read_file(dir / kBreadcrumbFileName);
  std::size_t tables = 0;
  for (auto at = crumbs.find("module table: "); at != std::string::npos; at = crumbs.find("module table: ", at + 1)) {
    ++tables;
  }
  EXPECT_EQ(tables, 1u);
}

TEST(FatalCapture, PanicMessageShape) {
  EXPECT_EQ(format_panic_message({"src/a.cpp:3:9", std::nullopt, "unnamed"}),
            "panic at src/a.cpp:3:9 on thread 'unnamed': panic");
  std::string worker_name;
  std::thread([&] { worker_name = current_thread_name(); }).join();
  EXPECT_EQ(worker_name, "unnamed");
  std::thread([&] {
    pthread_setname_np(pthread_self(), "vorn-worker");
    worker_name = current_thread_name();
  }).join();
  EXPECT_EQ(worker_name, "vorn-worker");
}

} // namespace
} // namespace vorn
