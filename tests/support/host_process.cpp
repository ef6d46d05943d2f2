/*
 * Runs the desktop binary as a child under a test's own root folder, with private XDG folders and
 * a log file, then waits for it, signals it or reports on its hang. The constructor forks and
 * execs; wait_exit polls for the end through wait_until, and end_with builds on both, killing a
 * host that outlasts the guard. They share pid_, positive while the child is unreaped and -1 once
 * its status is taken, which running() and the destructor test. The free functions judge the host
 * from outside, by logs under that root and by its X windows.
 */
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"

namespace vorn::testing {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(100);
// A real window is wider than this; the toolkit's hidden leader window is not.
constexpr int kLeaderWindowWidth = 100;

// Whether the inherited variable `var` ("NAME=value") is kept for the host.
bool inherited(std::string_view var, const std::vector<std::string>& replaced) {
  if (var.starts_with("XDG_") || var.starts_with("APPIMAGE=") || var.starts_with("VORN_")) return false;
  // The '=' stays in the name so that only whole names match: a replaced "PATH=/x" drops the
  // inherited "PATH=/usr/bin" but keeps "PATH_EXTRA=1".
  const std::string_view name = var.substr(0, var.find('=') + 1);
  return std::none_of(replaced.begin(), replaced.end(),
                      [&](const std::string& set) { return std::string_view(set).starts_with(name); });
}

} // namespace

// The condition is tested before the clock, so a zero guard still gets one look and a change
// during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

HostProcess::HostProcess(const std::filesystem::path& root, const HostLaunch& launch)
    : root_(root), log_(root / launch.log_name) {
  for (const char* dir : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(root / dir);
  // Mode 0700, which the XDG base directory rules demand of a runtime folder.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  // Everything the child needs is made before fork: the test may have threads.
  std::vector<std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (inherited(*entry, launch.env)) vars.emplace_back(*entry);
  }
  vars.push_back("XDG_DATA_HOME=" + (root / "data").string());
  vars.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  vars.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  vars.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
  vars.insert(vars.end(), launch.env.begin(), launch.env.end());
  // These pointers reach into the strings of vars, so vars must not grow from here on: a
  // reallocation would move them.
  std::vector<char*> envp;
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  // A wrapper command, when given, comes first and becomes argv[0], with the binary as its
  // argument. execve does not search PATH, so argv[0] has to be a path.
  std::vector<std::string> args = launch.exec_through;
  args.emplace_back(VORN_DESKTOP_BINARY);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Appending keeps the output of an earlier host started with the same root and log name. The
  // descriptor closes at exec, while its dup2 copies on 1 and 2 stay open.
  const int log = ::open((root / launch.log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Killed processes must not leave core files behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
}

HostProcess::~HostProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Looks without reaping: the host's pid is still signalled later (end_with,
// the destructor), and a reaped number may be another process's by then.
bool HostProcess::running() const { return pid_ > 0 && !testing::child_ended(pid_); }

// Returns the raw wait status, to be read with WIFEXITED or WTERMSIG. The hang report is taken
// before SIGKILL because gdb needs the live process.
int HostProcess::end_with(int sig) {
  ::kill(pid_, sig);
  if (const auto status = wait_exit()) return *status;
  // A host that does not end fails its test here, saying so, instead of
  // holding the whole binary until ctest's time-out.
  ADD_FAILURE() << "the host did not end within " << kHostGuard.count() << " ms of signal " << sig
                << "; killed\n" << hang_report();
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string HostProcess::hang_report() const {
  // A missing file gives an empty text; a 5000-byte log cut to 4000 gives "..." and its last 4000
  // bytes.
  auto tail = [](const std::filesystem::path& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
  };
  std::string report;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    report += "threads:\n" + shell_output("/usr/bin/gdb -p " + std::to_string(pid_) +
                                          " -batch -nx -ex 'thread apply all bt 25' 2>/dev/null");
  }
  report += "breadcrumbs:\n" + tail(root_ / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt", 3000);
  report += "\noutput:\n" + tail(log_, 4000);
  return report;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds guard) {
  std::optional<int> status;
  (void)wait_until(
      [&] {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        // Cleared in the same step as the reaping, so no later signal goes to a freed number.
        // After a timeout pid_ stays, and the host can still be killed.
        pid_ = -1;
        status = raw;
        return true;
      },
      guard);
  return status;
}

// One matching line from any run logged under this root is enough; a missing log folder gives
// false.
bool logged_previous_run_as(const std::filesystem::path& root, std::string_view outcome) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "data" / "chat.vorn.desktop" / "logs", ec)) {
    if (!entry.path().filename().string().starts_with("vorn-desktop.log")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("Previous run classified") != std::string::npos && line.find(outcome) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// The exit status is dropped, so a command that fails silently looks like one that prints nothing.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

std::vector<WindowGeometry> visible_vorn_windows() {
  std::vector<WindowGeometry> windows;
  std::istringstream ids(shell_output("xdotool search --onlyvisible --name '^Vorn$' 2>/dev/null"));
  std::string id;
  while (ids >> id) {
    const std::string info = shell_output("xwininfo -id " + id + " 2>/dev/null");
    // A window that closed since the search leaves info empty and is skipped here too.
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    // "Width: 800" gives 800 and an offset may be negative; a missing label gives 0, which for the
    // width drops the window below.
    auto number = [&](const char* label) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(label) + ":\\s+(-?[0-9]+)")) ? std::stoi(m[1]) : 0;
    };
    WindowGeometry g{id, number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                     number("Height")};
    if (g.width > kLeaderWindowWidth) windows.push_back(std::move(g));
  }
  return windows;
}

} // namespace vorn::testing
