// The real host started twice on a private session bus: the second start
// hands its link to the first and ends without a window of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn::testing {
namespace {

// Guards against a host that never comes up or never ends; not measures.
constexpr auto kGuard = std::chrono::seconds(30);
// A poll may start xdotool and xwininfo as processes of their own, so the step is kept coarse.
constexpr auto kPollStep = std::chrono::milliseconds(200);
// Travels in the link's query and is later searched for in everything the host wrote, so it has to
// be a text that would not turn up there by chance.
constexpr const char* kSecret = "SECRETCODE42";

// The command's exit status is dropped and a failed popen gives an empty string, so to the callers
// a missing tool looks like no output.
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

// The search resumes one character further on, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A session bus of the test's own, so that no other host on a shared bus takes part.
class PrivateBus {
 public:
  // With --fork the command returns while the bus lives on, having printed the address on the
  // first line and the process id on the second. If it prints nothing, the address stays empty,
  // which the test checks, and pid_ stays -1.
  PrivateBus() {
    std::istringstream lines(shell_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
    std::getline(lines, address_);
    lines >> pid_;
  }
  ~PrivateBus() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// One host process with the test's XDG directories and bus; killed when the test ends.
class Host {
 public:
  // The environment, arguments and log file are prepared before the fork, so the child has only
  // dup2, execve and _exit left to call. A failed execve ends it with status 127.
  Host(const std::filesystem::path& root, const std::string& bus, const std::vector<std::string>& args,
       const std::string& log_name) {
    std::vector<std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view var(*entry);
      // Inherited values are dropped instead of being overridden by the ones appended below,
      // because a lookup usually takes the first of two entries with the same name.
      if (var.starts_with("XDG_") || var.starts_with("APPIMAGE=") || var.starts_with("VORN_") ||
          var.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      vars.emplace_back(var);
    }
    vars.push_back("XDG_DATA_HOME=" + (root / "data").string());
    vars.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    vars.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    vars.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    // These pointers lead into the strings of vars, so nothing may be added to it from here on: a
    // reallocation would leave them dangling. The same goes for argv_text below.
    for (auto& var : vars) envp.push_back(var.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{VORN_DESKTOP_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at the execve, while the copies made by dup2 do not inherit
    // the flag and stay open as the host's output.
    const int log = ::open((root / log_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execve(VORN_DESKTOP_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log);
  }
  // A process that wait_exit has already collected has pid_ -1 and is left alone. Otherwise the
  // wait after the kill keeps a zombie from staying behind.
  ~Host() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // waitpid returns 0 while the child lives. The call that finds it ended also collects it and
  // discards the status, so use wait_exit where the status is needed.
  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The exit status once the process ended within the guard.
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The number may be reused once the process is collected, so it is forgotten here and the
        // destructor cannot kill a stranger.
        pid_ = -1;
        // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
        return status;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

int visible_vorn_windows() {
  std::istringstream ids(shell_output("xdotool search --onlyvisible --name '^Vorn$' 2>/dev/null"));
  int count = 0;
  std::string id;
  while (ids >> id) {
    // A window may vanish between the search and this query; the output then lacks the map state
    // and the window is skipped.
    const std::string info = shell_output("xwininfo -id " + id + " 2>/dev/null");
    std::smatch width;
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    // The toolkit's hidden leader window is tiny; a real window is not.
    if (std::regex_search(info, width, std::regex("Width:\\s+([0-9]+)")) && std::stoi(width[1]) > 100) ++count;
  }
  return count;
}

// What the host wrote about itself: its output and its log files.
std::string host_records(const std::filesystem::path& root) {
  std::string all = read_all(root / "first.log") + read_all(root / "second.log");
  const auto app_dir = root / "data" / "chat.vorn.desktop";
  all += read_all(app_dir / ".vorn-breadcrumbs.txt");
  // With the error code, a logs folder that does not exist yet gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(app_dir / "logs", ec)) all += read_all(file.path());
  return all;
}

// The condition is tried before the clock is looked at, so it is evaluated at least once.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

TEST(HostSecondStart, ALinkGivenToASecondStartReachesTheFirstInstanceOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  for (const char* dir : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(root / dir);
  // The XDG base directory rules ask for a runtime folder that only its owner can access, which is
  // mode 0700.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  // Locals are destroyed in reverse order: both hosts end before their bus, and the folder they
  // write to goes last.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());

  Host first(root.path(), bus.address(), {}, "first.log");
  // Also ends when the first host dies, so a crash at start does not use up the whole guard; the
  // next check tells the two outcomes apart.
  ASSERT_TRUE(wait_for([&] { return visible_vorn_windows() == 1 || !first.running(); }))
      << read_all(root / "first.log");
  ASSERT_TRUE(first.running()) << read_all(root / "first.log");

  Host second(root.path(), bus.address(), {std::string("vorn://invite/abc?code=") + kSecret}, "second.log");
  const auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_all(root / "second.log");

  // The second process may be gone before the first has written its record, so its exit alone is
  // not enough to start counting.
  ASSERT_TRUE(wait_for([&] { return host_records(root.path()).find("Deep link received") != std::string::npos; }))
      << host_records(root.path());
  // Read once, so that all the counts below judge the same text.
  const std::string records = host_records(root.path());
  EXPECT_EQ(count_of(records, "Deep link received"), 1U) << records;
  EXPECT_EQ(count_of(records, "Second instance invoked; focusing existing window"), 1U) << records;
  EXPECT_EQ(count_of(records, "Failed to emit deep-link event to frontend"), 0U) << records;
  EXPECT_EQ(records.find(kSecret), std::string::npos) << records;
  EXPECT_EQ(visible_vorn_windows(), 1);
  EXPECT_TRUE(first.running());
}

} // namespace
} // namespace vorn::testing
