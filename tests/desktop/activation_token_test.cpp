// The Wayland activation token: no display means no thread; a socket that
// never answers gives no token within the wait, and the thread still ends;
// a real headless sway gives a token.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_bus.h"
#include "mini_browser/activation_token.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_threads_gone() {
  const auto end = Clock::now() + 10s;
  while (running_activation_threads() != 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WaylandEnv : public ::testing::Test {
 protected:
  WaylandEnv() {
    const char* old = std::getenv("WAYLAND_DISPLAY");
    if (old != nullptr) old_ = old;
  }
  ~WaylandEnv() override {
    if (old_) {
      ::setenv("WAYLAND_DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
  }
  std::optional<std::string> old_;
  testing::TempDir temp_;
};

TEST_F(WaylandEnv, WithoutADisplayNoThreadStarts) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv("WAYLAND_DISPLAY");
    } else {
      ::setenv("WAYLAND_DISPLAY", value, 1);
    }
    const auto start = Clock::now();
    EXPECT_FALSE(request_activation_token("chat.vorn.desktop"));
    EXPECT_LT(Clock::now() - start, 50ms);
    EXPECT_EQ(running_activation_threads(), 0);
  }
}

TEST_F(WaylandEnv, ASocketThatNeverAnswersGivesNothingAndTheThreadEnds) {
  const auto path = temp_ / "silent-wayland";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);

  const auto start = Clock::now();
  EXPECT_FALSE(request_activation_token(std::nullopt));
  // The wait is 400 ms; the margin only covers a loaded machine.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(wait_threads_gone());
  ::close(listener);
}

TEST_F(WaylandEnv, HeadlessSwayGivesAToken) {
  if (desktop_testing::run_shell("command -v sway").status != 0) GTEST_SKIP() << "sway is not installed";
  const auto run = temp_ / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  testing::write_plain(temp_ / "sway.conf", "");
  const std::string log = (temp_ / "sway.log").string();
  testing::write_plain(log, "");
  // sway refuses to run as root: it runs as nobody, in a runtime directory of nobody's.
  for (const auto& path : {temp_.path(), run, temp_ / "sway.conf", std::filesystem::path(log)}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  const pid_t sway = ::fork();
  ASSERT_GE(sway, 0);
  if (sway == 0) {
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("WLR_BACKENDS", "headless", 1);
    ::setenv("WLR_RENDERER", "pixman", 1);
    ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    std::freopen(log.c_str(), "w", stderr);
    std::freopen(log.c_str(), "a", stdout);
    ::setenv("HOME", temp_.path().c_str(), 1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execlp("sway", "sway", "--unsupported-gpu", "-c", (temp_ / "sway.conf").c_str(), nullptr);
    ::_exit(127);
  }
  // sway names its socket wayland-N in its runtime directory.
  std::optional<std::filesystem::path> socket;
  const auto end = Clock::now() + 20s;
  while (!socket && Clock::now() < end) {
    for (const auto& entry : std::filesystem::directory_iterator(run)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket = entry.path();
    }
    if (!socket) std::this_thread::sleep_for(50ms);
  }
  std::optional<std::string> token;
  if (socket) {
    ::setenv("WAYLAND_DISPLAY", socket->c_str(), 1);
    // The first request may meet a compositor still starting; a few tries.
    for (int i = 0; i < 10 && !token; ++i) token = request_activation_token("chat.vorn.desktop");
  }
  ::kill(sway, SIGTERM);
  int status = 0;
  ::waitpid(sway, &status, 0);
  ASSERT_TRUE(socket) << testing::read_all(log);
  ASSERT_TRUE(token) << testing::read_all(log);
  EXPECT_FALSE(token->empty());
  EXPECT_TRUE(wait_threads_gone());
}

} // namespace
} // namespace vorn
