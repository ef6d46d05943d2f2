#pragma once

// Starting, stopping and polling the helper programs a test runs itself
// (daemons, players, servers). Each is stopped by its pid.

#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::testing {

// A forked child that runs `work` and stops itself (SIGSTOP) at its first
// write past `bytes` into any file, for the test to look at it there and then
// kill it. The child's writes go through SIGXFSZ and a file-size limit.
class ChildStoppedAtFileSize {
 public:
  ChildStoppedAtFileSize(rlim_t bytes, const std::function<void()>& work) : pid_(::fork()) {
    if (pid_ == 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = bytes;
      ::signal(SIGXFSZ, +[](int) { ::raise(SIGSTOP); });
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      work();
      ::_exit(0);
    }
    if (pid_ > 0 && ::waitpid(pid_, &status_, WUNTRACED) != pid_) pid_ = -1;
  }
  ChildStoppedAtFileSize(const ChildStoppedAtFileSize&) = delete;
  ChildStoppedAtFileSize& operator=(const ChildStoppedAtFileSize&) = delete;
  ~ChildStoppedAtFileSize() { kill(); }

  // False when it ended (or never started) before passing the size.
  [[nodiscard]] bool stopped() const { return pid_ > 0 && WIFSTOPPED(status_); }
  [[nodiscard]] int status() const { return status_; }

  // Kills a stopped child and reaps it; its last status.
  int kill() {
    if (stopped()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = 0;
};

// Starts `args` (program looked up on PATH) with this process's environment; -1 when it cannot start.
inline pid_t spawn_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// What a child gets beyond this process's environment and descriptors.
struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child only
  std::string stdout_file;                                        // its standard output, when set
  int fd3 = -1;                                                   // handed on as its descriptor 3
};

// Starts `args` (program looked up on PATH) with `options`; -1 when it cannot fork.
inline pid_t spawn_process(const std::vector<std::string>& args, const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.stdout_file.empty()) {
      const int out = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    }
    if (options.fd3 >= 0 && ::dup2(options.fd3, 3) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Whether child `pid` has ended (or is no child of ours), without reaping it:
// until it is reaped its number stays its own, so it may still be signalled.
inline bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Sends `signal` to a child started here and reaps it; `pid` becomes -1.
inline void stop_process(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A process the test did not fork, or forked and has reaped already: a daemon
// that detached itself, a player started through a shell, a bus name's owner.
// Its number alone may name somebody else by the time it is signalled: pids are
// reused as soon as they are free, and a loaded run of the suite goes through
// all of them in seconds. So it is held by a pidfd, taken while its command line
// showed it to be the one meant; a signal through the pidfd reaches that process
// or none.
class ForeignProcess {
 public:
  // The process now numbered `pid` if its command line (arguments joined by
  // spaces) holds `marker`; nothing when it is gone or is another program.
  static std::optional<ForeignProcess> find(pid_t pid, std::string_view marker) {
    if (pid <= 0) return std::nullopt;
    ForeignProcess held(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (held.fd_ < 0) return std::nullopt;
    // A command line reads empty while its process is between programs (in
    // execve, as a shell that wrote its pid file execs the player).
    std::string line;
    for (int tries = 0; line.empty() && tries < 1000 && held.signal(0); ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::replace(line.begin(), line.end(), '\0', ' ');
    // Still alive after the read: the command line read was its own.
    if (line.find(marker) == std::string::npos || !held.signal(0)) return std::nullopt;
    return held;
  }
  ForeignProcess(ForeignProcess&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ForeignProcess& operator=(ForeignProcess&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;
  ~ForeignProcess() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False once it has ended.
  bool signal(int sig) { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
  // Whether it ended within `limit`.
  bool wait_ended(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // SIGTERM, then SIGKILL when it is still there after `grace`; returns once it has ended.
  void stop(std::chrono::milliseconds grace) {
    if (signal(SIGTERM) && !wait_ended(grace) && signal(SIGKILL)) (void)wait_ended(std::chrono::seconds(30));
  }

 private:
  explicit ForeignProcess(int fd) : fd_(fd) {}
  int fd_;
};

// Stops the process numbered `pid` (read from a pid file, say) as
// ForeignProcess::stop does, if it is still the program `marker` names.
inline void stop_foreign_process(pid_t pid, std::string_view marker, std::chrono::milliseconds grace) {
  if (auto process = ForeignProcess::find(pid, marker)) process->stop(grace);
}

// A shell command's exit status (-1 when it did not exit, or did not start)
// and its standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The standard output of a shell command.
inline std::string run_output(const std::string& command) { return run_command(command).out; }

// Polls `done` every 50 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A child (program by path) with its standard input on a pipe and its output
// read line by line; killed by its pid when dropped.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  PipedChild(PipedChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)),
        stdout_(std::exchange(other.stdout_, nullptr)) {}
  ~PipedChild() {
    close_stdin();
    stop_process(pid_, SIGKILL);
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  // The next line that starts with `key` (the rest of it), or nothing at the end of output.
  std::optional<std::string> line(std::string_view key) {
    char buffer[65536];
    while (stdout_ != nullptr && std::fgets(buffer, sizeof buffer, stdout_) != nullptr) {
      std::string text(buffer);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.starts_with(key)) return text.substr(std::min(text.size(), key.size() + 1));
    }
    return std::nullopt;
  }
  // Writes all of `text` to the child's standard input.
  bool write(std::string_view text) {
    while (!text.empty() && stdin_ >= 0) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill() { stop_process(pid_, SIGKILL); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the child to exit on its own.
  void wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

} // namespace vorn::testing
