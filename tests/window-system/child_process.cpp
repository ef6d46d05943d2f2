/*
 * Starts the test binary again as a child whose flag names a scenario, and collects what that
 * child reports. Scenarios enter a shared map during static initialisation, so parent and child
 * hold the same names. The parent spawns the child, reads its pipe to the end, waits for it and
 * then gathers exit state and stderr. The child finds its scenario in the map and runs it with the
 * report descriptor.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace vorn::window_system::testing {
namespace {

constexpr int kReportFd = 3;
constexpr unsigned kChildTimeLimitSeconds = 30;  // a hung child dies instead of hanging the suite
constexpr const char* kChildFlag = "--ws-child=";

// A function-local static exists as soon as it is first used, so registrations from static
// initialisers in other source files can run in any order.
std::map<std::string, Scenario>& scenarios() {
  static std::map<std::string, Scenario> all;
  return all;
}

} // namespace

void Reporter::line(const std::string& text) const {
  const std::string data = text + "\n";
  std::size_t written = 0;
  // A write may take only part of the data, so the rest is sent in further rounds; on an error the
  // remainder is dropped.
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

bool register_scenario(const std::string& name, Scenario scenario) {
  scenarios()[name] = std::move(scenario);
  return true;
}

ChildResult run_scenario(const std::string& name, const std::vector<std::string>& environment) {
  ChildResult result;
  int report_pipe[2];
  if (::pipe(report_pipe) != 0) return result;
  // Stderr goes to a file, so a child that writes a lot of it cannot block while the parent reads
  // only the report pipe.
  char error_path[] = "/tmp/ws-child-stderr-XXXXXX";
  const int error_fd = ::mkstemp(error_path);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // This close must come before the dup2: if the read end is descriptor 3, closing it afterwards
  // would close the report descriptor.
  posix_spawn_file_actions_addclose(&actions, report_pipe[0]);
  posix_spawn_file_actions_adddup2(&actions, report_pipe[1], kReportFd);
  posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : environment) env.push_back(extra);
  // The pointers refer into the strings of `env`, so they are taken only once it has stopped
  // growing.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::string flag = std::string(kChildFlag) + name;
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report_pipe[1]);
  if (spawned != 0) {
    ::close(report_pipe[0]);
    ::close(error_fd);
    return result;
  }

  std::string buffer;
  char chunk[4096];
  // End of file comes only when no write end is open, hence the parent closed its own copy above.
  // Waiting for the child before draining the pipe could block both once the pipe is full.
  for (;;) {
    const ssize_t n = ::read(report_pipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(report_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

  std::istringstream lines(buffer);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  std::ifstream errors(error_path);
  std::ostringstream text;
  text << errors.rdbuf();
  result.error_output = text.str();
  // Every check of `exited` prints the error output: it then says how the child ended.
  if (result.signal != 0) {
    result.error_output += "\n[the child was killed by signal " + std::to_string(result.signal) + " (" +
                           ::strsignal(result.signal) + ")]";
  }
  ::close(error_fd);
  ::unlink(error_path);
  return result;
}

bool run_child_if_requested(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) != 0) return false;
  const std::string name = argv[1] + std::strlen(kChildFlag);
  auto found = scenarios().find(name);
  // 97 marks an unknown name and 98 below a scenario that returned.
  if (found == scenarios().end()) std::_Exit(97);
  ::alarm(kChildTimeLimitSeconds);
  found->second(Reporter(kReportFd));
  std::_Exit(98);  // scenarios end by exiting; falling out is a failure
}

} // namespace vorn::window_system::testing
