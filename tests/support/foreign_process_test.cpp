// Stopping a process the test does not hold as a child, known only by its
// number: a number that has since been given to another process must not
// carry the signal there. Each case runs in a PID namespace of its own, where
// a freed number can be handed to a new process at will.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kNoNamespace = 77;

// Runs `scenario` as the first process of a PID namespace with its own /proc.
// Its report (empty when everything held), or nothing when this system grants
// no such namespace.
std::optional<std::string> in_own_pid_namespace(const std::function<std::string()>& scenario) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kNoNamespace);
      const std::string text = scenario();
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nthe namespace's first process failed";
  return text;
}

// What a scenario finds wrong, line by line.
struct Report {
  std::string text;
  void check(bool holds, const std::string& what) {
    if (!holds) text += what + "\n";
  }
};

// The next process started in this namespace gets `pid`.
void next_pid_is(pid_t pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1; }

bool running(pid_t pid) { return !child_ended(pid); }

// The signal that ended child `pid` (0 when it did not end by one).
int ended_by(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A process of command line "sleep 600", held, ends and is reaped; its number
// goes to a new "sleep 601".
struct Reused {
  pid_t number = -1;
  std::optional<ForeignProcess> held_before;
};
Reused reuse_a_number(Report& report) {
  Reused reused;
  pid_t first = spawn_process({"sleep", "600"});
  reused.held_before = ForeignProcess::find(first, "sleep 600");
  report.check(reused.held_before.has_value(), "the first process was not found by its own command line");
  report.check(!ForeignProcess::find(first, "sleep 601"), "a process was found by a command line not its own");
  reused.number = first;
  stop_process(first, SIGKILL);
  next_pid_is(reused.number);
  const pid_t second = spawn_process({"sleep", "601"});
  report.check(second == reused.number, "the freed number was not given out again");
  return reused;
}

// A child that ignores SIGTERM from its first instruction on.
pid_t start_ignoring_term(const std::vector<std::string>& args) {
  const auto before = ::signal(SIGTERM, SIG_IGN);
  const pid_t pid = spawn_process(args);
  ::signal(SIGTERM, before);
  return pid;
}

// A shell that writes its pid file and then execs the program, as the
// players' do: found by the program's marker while it is between the two.
std::string find_across_exec() {
  Report r;
  for (int i = 0; i < 50; ++i) {
    pid_t shell = spawn_process({"sh", "-c", "exec sleep 603"});
    r.check(ForeignProcess::find(shell, "sleep 603").has_value(), "a process in execve was not found");
    stop_process(shell, SIGKILL);
  }
  return r.text;
}

void skip_without_namespace(const std::optional<std::string>& report) {
  if (!report) GTEST_SKIP() << "no PID namespace of our own here (needs CAP_SYS_ADMIN)";
}

TEST(ForeignProcess, ASignalReachesTheProcessHeldAndNeverTheOneGivenItsNumber) {
  const auto report = in_own_pid_namespace([] {
    Report r;
    auto reused = reuse_a_number(r);
    // Held before its number went to somebody else.
    r.check(reused.held_before && !reused.held_before->signal(SIGTERM), "a signal to an ended process was sent");
    r.check(reused.held_before && reused.held_before->wait_ended(0ms), "an ended process was not seen to have ended");
    // Looked up after: the number now names another program.
    r.check(!ForeignProcess::find(reused.number, "sleep 600"), "the new process was taken for the old one");
    stop_foreign_process(reused.number, "sleep 600", 5s);
    r.check(running(reused.number), "the process given the number was signalled");
    stop_foreign_process(reused.number, "sleep 601", 5s);
    r.check(ended_by(reused.number) == SIGTERM, "the process meant was not ended by SIGTERM");

    // One that ignores SIGTERM is killed once the grace is over.
    const pid_t stubborn = start_ignoring_term({"sleep", "602"});
    stop_foreign_process(stubborn, "sleep 602", 200ms);
    r.check(ended_by(stubborn) == SIGKILL, "a process ignoring SIGTERM was not killed");
    return r.text + find_across_exec();
  });
  skip_without_namespace(report);
  EXPECT_EQ(*report, "");
}

// The scripts' own stop by pid files (the private Tor network's daemons, the
// X servers of the bare systems).
TEST(ForeignProcess, TheScriptsStopByPidOnlyTheProgramMeant) {
  const char* source = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string tool = std::string(source) + "/tests/support/stop-by-pid.py";
  const auto report = in_own_pid_namespace([&] {
    Report r;
    auto stop = [&](const std::string& marker, const std::string& grace, pid_t pid) {
      pid_t script = spawn_process({"/usr/bin/python3", tool, marker, grace, std::to_string(pid), "not-a-pid"});
      int status = 0;
      ::waitpid(script, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const auto reused = reuse_a_number(r);
    r.check(stop("sleep 600", "5", reused.number) == 0, "the stop of a process gone did not succeed");
    r.check(running(reused.number), "the process given the number was signalled");
    r.check(stop("sleep 601", "5", reused.number) == 0, "the stop of the process meant failed");
    r.check(ended_by(reused.number) == SIGTERM, "the process meant was not ended by SIGTERM");

    const pid_t stubborn = start_ignoring_term({"sleep", "602"});
    r.check(stop("sleep 602", "0.2", stubborn) == 0, "the stop of a process ignoring SIGTERM failed");
    r.check(ended_by(stubborn) == SIGKILL, "a process ignoring SIGTERM was not killed");
    return r.text;
  });
  skip_without_namespace(report);
  EXPECT_EQ(*report, "");
}

} // namespace
} // namespace vorn::testing
