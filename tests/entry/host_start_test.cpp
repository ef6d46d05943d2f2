// Starts the real host as a user would, on the test's display, and checks that
// its main window comes up at its configured size showing the embedded page.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "entry_temp.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::read_all;

// Guards against a host that never comes up; not measures.
constexpr auto kWindowGuard = std::chrono::seconds(20);
constexpr auto kPollStep = std::chrono::milliseconds(200);
// A blank window is one colour; the page's text brings anti-aliased shades.
constexpr long kRenderedColours = 16;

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

// The host as a child process with its own XDG directories; killed and
// reaped when the test ends.
class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& root) {
    for (const char* dir : {"data", "config", "cache", "runtime"}) {
      std::filesystem::create_directories(root / dir);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    // Everything the child needs is made before fork: the test process may have threads.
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
    const int log = ::open((root / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execve(VORN_DESKTOP_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(log);
  }
  ~HostProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM, then reap; the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

struct WindowGeometry {
  std::string id;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The viewable top-level window titled exactly "Vorn", once mapped.
std::optional<WindowGeometry> mapped_main_window() {
  const std::string ids = shell_output("xdotool search --onlyvisible --name '^Vorn$' 2>/dev/null");
  std::istringstream lines(ids);
  std::string id;
  while (lines >> id) {
    const std::string info = shell_output("xwininfo -id " + id + " 2>/dev/null");
    auto number = [&](const char* label) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(label) + ":\\s+(-?[0-9]+)")) ? std::stoi(m[1]) : 0;
    };
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    WindowGeometry g{id, number("Absolute upper-left X"), number("Absolute upper-left Y"),
                     number("Width"), number("Height")};
    if (g.width > 100) return g;  // not the toolkit's hidden leader window
  }
  return std::nullopt;
}

long colours_in(const std::string& png, const WindowGeometry& g) {
  const std::string out = shell_output("convert '" + png + "' -crop " + std::to_string(g.width) + "x" +
                                       std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                                       std::to_string(g.y) + " -format %k info: 2>/dev/null");
  return out.empty() ? 0 : std::atol(out.c_str());
}

TEST(HostStart, ShowsTheMainWindowWithTheEmbeddedPage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  HostProcess host(root.path());

  std::optional<WindowGeometry> window;
  const auto deadline = std::chrono::steady_clock::now() + kWindowGuard;
  while (!(window = mapped_main_window()) && std::chrono::steady_clock::now() < deadline && host.running()) {
    std::this_thread::sleep_for(kPollStep);
  }
  ASSERT_TRUE(window.has_value()) << "no mapped Vorn window; host output:\n"
                                  << read_all(root.path() / "host.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);

  // The page paints a moment after the window maps.
  const std::string shot = std::string(ENTRY_SCREENSHOT_DIR) + "/entry_main_window.png";
  long colours = 0;
  while (std::chrono::steady_clock::now() < deadline + kWindowGuard) {
    std::filesystem::remove(shot);
    (void)shell_output("import -window root '" + shot + "' 2>/dev/null");
    colours = colours_in(shot, *window);
    if (colours >= kRenderedColours) break;
    std::this_thread::sleep_for(kPollStep);
  }
  EXPECT_GE(colours, kRenderedColours) << "the window looks blank: " << shot;

  const std::string crumbs = read_all(root.path() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt");
  EXPECT_NE(crumbs.find("=== STARTUP === version=0.9.697 software_rendering=false"), std::string::npos) << crumbs;
  EXPECT_NE(crumbs.find("setup: main window created with auth popup allowlist"), std::string::npos) << crumbs;
  EXPECT_NE(crumbs.find("main window shown ("), std::string::npos) << crumbs;

  EXPECT_TRUE(host.running());
  host.stop();
}

} // namespace
} // namespace vorn
