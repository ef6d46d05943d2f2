// The voice key commands on X11, invoked as a page does, with keys typed
// through xdotool on Xvfb. The tests share the process's engine and reader
// and run in order: the failing start first, then a server that dies under a
// held key, then the bindings on the test display.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/global_keys/commands.h"
#include "desktop/global_keys/engine.h"
#include "desktop/global_keys/x11_reader.h"
#include "invoke.h"
#include "recorder.h"
#include "scoped_env.h"

namespace vorn::global_keys {
namespace {

using namespace std::chrono_literals;
using vorn::test_invoke::invoke;

EventRecorder& recorder() {
  static auto* r = new EventRecorder();
  return *r;
}

const CommandBodies& bodies() {
  static auto* b = [] {
    auto* made = new CommandBodies();
    auto registered = register_global_keys_commands(*made, GlobalKeysCommandDeps{nullptr, recorder().sink()});
    EXPECT_TRUE(registered) << registered.error();
    return made;
  }();
  return *b;
}

// A private Xvfb, ended by pid.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (buffer[got - 1] == '\n') break;
    }
    close(fds[0]);
    display_ = ":" + std::string(buffer, got > 0 && buffer[got - 1] == '\n' ? got - 1 : got);
  }
  ~PrivateXvfb() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

void xdotool(const std::string& args, const std::string& display = "") {
  const std::string prefix = display.empty() ? "" : "DISPLAY=" + display + " ";
  ASSERT_EQ(std::system((prefix + "xdotool " + args).c_str()), 0) << args;
}

std::string backend() { return voice_keys().status().backend; }

// Gives a stray event time to arrive before a "nothing came" check.
void settle() { std::this_thread::sleep_for(300ms); }

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    display_ = std::getenv("DISPLAY");
    recorder().take();
  }
  void TearDown() override { ::setenv("DISPLAY", display_.c_str(), 1); }
  std::string display_;
};

TEST_F(X11Keys, FirstStatusIsX11) {
  EXPECT_EQ(invoke(bodies(), "global_keys_status").text(), R"({"backend":"x11","access":"granted","portal":null})");
  EXPECT_EQ(invoke(bodies(), "global_keys_configure").text(), "shortcuts are set in Vorn on this platform");
}

TEST_F(X11Keys, ServerWithoutDisplayLeavesBackendNone) {
  {
    vorn::testing::ScopedEnv no_display("DISPLAY", nullptr);
    auto answer = invoke(bodies(), "ptt_bind", {{"codes", {"KeyV"}}});
    EXPECT_TRUE(answer.is_error());
    EXPECT_TRUE(answer.text().starts_with("X server: ")) << answer.text();
    EXPECT_EQ(backend(), "none");
  }
}

TEST_F(X11Keys, BadInputKeepsTheOldBinding) {
  // Nothing here reaches the X server: every check runs first.
  const auto generation = voice_keys().state().toggle_generation.load();
  EXPECT_EQ(invoke(bodies(), "ptt_bind", {{"codes", nlohmann::json::array()}}).text(), "no usable push-to-talk keys");
  EXPECT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyV", "Ctrl+KeyV"}}}).text(),
            "unsupported push-to-talk key: Ctrl+KeyV");
  EXPECT_EQ(invoke(bodies(), "voice_hotkeys_bind", {{"mute", "ctrl+KeyA"}}).text(),
            "unsupported voice hotkey: ctrl+KeyA");
  EXPECT_EQ(invoke(bodies(), "voice_hotkeys_bind", {{"mute", "KeyA+"}}).text(), "unsupported voice hotkey: KeyA+");
  EXPECT_EQ(invoke(bodies(), "voice_hotkeys_bind", {{"mute", "Ctrl+KeyM"}, {"deafen", "Shift+KeyM"}}).text(),
            "each voice hotkey must use a different key");
  EXPECT_EQ(voice_keys().state().toggle_generation.load(), generation);
}

// A dead reader must not leave push-to-talk held: it releases, reports the
// backend "none", and the next bind connects again.
TEST_F(X11Keys, ServerDyingUnderAHeldKeyReleasesIt) {
  PrivateXvfb server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ASSERT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyV"}}}).text(), "null");
  EXPECT_EQ(backend(), "x11");
  xdotool("keydown v", server.display());
  auto events = recorder().wait_for(2);  // the status change, then the press
  ASSERT_FALSE(recorder().named("ptt://press").empty());
  server.stop();
  for (int i = 0; i < 100 && recorder().named("ptt://release").empty(); ++i) std::this_thread::sleep_for(50ms);
  auto releases = recorder().named("ptt://release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].second["source"], "x11");
  for (int i = 0; i < 100 && backend() != "none"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend(), "none");
}

TEST_F(X11Keys, PushToTalkKeysAndMouseButtons) {
  ASSERT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyV", "KeyV", "Mouse4"}}}).text(), "null");
  EXPECT_EQ(backend(), "x11");
  auto& state = voice_keys().state();
  EXPECT_EQ(state.ptt_keys[0].load(), 55u);
  EXPECT_EQ(state.ptt_keys[1].load(), 65540u);
  EXPECT_EQ(state.ptt_keys[2].load(), 0u);
  EXPECT_EQ(state.ptt_keys[3].load(), 0u);
  recorder().take();

  xdotool("keydown v");
  xdotool("keyup v");
  auto events = recorder().wait_for(2);
  settle();
  events = recorder().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ptt://press");
  EXPECT_EQ(events[0].second.dump(), R"({"source":"x11"})");
  EXPECT_EQ(events[1].first, "ptt://release");
  EXPECT_EQ(events[1].second["source"], "x11");

  xdotool("click 8");
  xdotool("click 3");  // not watched
  recorder().wait_for(2);
  settle();
  events = recorder().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ptt://press");
  EXPECT_EQ(events[1].first, "ptt://release");
}

// The watchdog's probe sees keys through the keymap and mouse buttons 8 and 9
// through the pointer's button state, so a mouse hold can be released too.
TEST_F(X11Keys, ProbeReadsKeysAndMouseButtons) {
  ASSERT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyV", "Mouse4"}}}).text(), "null");
  auto& reader = x11_key_reader();
  EXPECT_EQ(reader.probe_key_down(55), kProbeUp);
  EXPECT_EQ(reader.probe_key_down(kMouse4Keycode), kProbeUp);
  xdotool("keydown v mousedown 8");
  EXPECT_EQ(reader.probe_key_down(55), kProbeDown);
  EXPECT_EQ(reader.probe_key_down(kMouse4Keycode), kProbeDown);
  EXPECT_EQ(reader.probe_key_down(kMouse5Keycode), kProbeUp);
  EXPECT_EQ(reader.probe_key_down(70000), kProbeUnknown);
  xdotool("keyup v mouseup 8");
  EXPECT_EQ(reader.probe_key_down(kMouse4Keycode), kProbeUp);
  recorder().wait_for(2);
  settle();
  EXPECT_EQ(invoke(bodies(), "ptt_unbind").text(), "null");
}

TEST_F(X11Keys, RebindWhileHeldReleasesWithRebind) {
  ASSERT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyB"}}}).text(), "null");
  xdotool("keydown b");
  recorder().wait_for(1);
  ASSERT_EQ(invoke(bodies(), "ptt_bind", {{"codes", {"KeyN"}}}).text(), "null");
  xdotool("keyup b");
  recorder().wait_for(2);
  settle();
  auto events = recorder().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "ptt://release");
  EXPECT_EQ(events[1].second["source"], "rebind");
  EXPECT_EQ(invoke(bodies(), "ptt_unbind").text(), "null");
}

TEST_F(X11Keys, ToggleNeedsItsModifiersAtItsOwnPressAndFiresOncePerPress) {
  ASSERT_EQ(invoke(bodies(), "voice_hotkeys_bind", {{"mute", "Ctrl+KeyM"}, {"generation", 0}}).text(),
            R"({"sharedWithWindow":false})");
  recorder().take();
  xdotool("key ctrl+m");
  xdotool("key ctrl+shift+m");
  xdotool("keydown ctrl keydown m keydown m keydown m keyup m keyup ctrl");  // a repeating key
  xdotool("key m");
  xdotool("keydown m keydown ctrl keyup ctrl keyup m");  // Ctrl after m
  recorder().wait_for(3);
  settle();
  auto events = recorder().take();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.first, "hotkey://toggle");
    EXPECT_EQ(e.second.dump(), R"({"action":"mute","source":"x11","generation":1})");
  }
  EXPECT_EQ(invoke(bodies(), "voice_hotkeys_unbind").text(), "null");
  xdotool("key ctrl+m");
  settle();
  EXPECT_TRUE(recorder().take().empty());
}

} // namespace
} // namespace vorn::global_keys
