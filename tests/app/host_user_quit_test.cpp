// The user's quit through the real host: a close request of the main window,
// delivered the way a window manager delivers it (WM_DELETE_WINDOW), ends the
// host with status 0 when closing quits, and the next start takes that run as
// an intended exit; when closing does not quit, the same request only hides
// the window.

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/session_marker.h"
#include "host_process.h"
#include "temp_dir.h"

// Last: it brings Xlib's macros.
#include "window_close.h"

namespace vorn::testing {
namespace {

constexpr std::string_view kCloseQuitsOn = R"({"start_minimized":false,"close_quits":true})";
constexpr std::string_view kCloseQuitsOff = R"({"start_minimized":false,"close_quits":false})";

// Runs the host in a mount namespace of its own where every indicator library
// reads as an empty file, so it cannot load: a desktop without a tray.
HostLaunch without_indicator_library() {
  HostLaunch launch;
  launch.exec_through = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "for lib in /usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so* "
      "/usr/lib/x86_64-linux-gnu/libappindicator3.so*; do "
      "[ -e \"$lib\" ] && { mount --bind /dev/null \"$lib\" || exit 126; }; done; exec \"$0\" \"$@\"",
  };
  return launch;
}

class HostUserQuit : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path data() const { return root_.path() / "data" / "chat.vorn.desktop"; }
  [[nodiscard]] std::string crumbs() const { return read_all(data() / ".vorn-breadcrumbs.txt"); }
  [[nodiscard]] std::string host_log() const { return read_all(root_.path() / "host.log"); }
  [[nodiscard]] bool crumb(std::string_view text) const { return crumbs().find(text) != std::string::npos; }

  void set_close_quits(std::string_view prefs) { write_plain(data() / "startup.json", prefs); }

  // Waits until `host` shows its main window with a page that reported ready
  // (a run whose page never did is a failed start, whatever its exit intent);
  // the window's X id.
  std::string wait_shown(const HostProcess& host) {
    EXPECT_TRUE(wait_until([&] { return crumb("main window shown (") || !host.running(); })) << crumbs();
    EXPECT_TRUE(wait_until([&] { return crumb("frontend_ready: handshake received") || !host.running(); }))
        << crumbs();
    std::string id;
    EXPECT_TRUE(wait_until([&] {
      const auto windows = visible_vorn_windows();
      if (windows.size() == 1) id = windows.front().id;
      return !id.empty() || !host.running();
    })) << host_log();
    EXPECT_TRUE(host.running()) << host_log();
    return id;
  }

  TempDir root_;
};

TEST_F(HostUserQuit, ClosingTheMainWindowWhenClosingQuitsEndsTheHostAsAnIntendedExit) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  set_close_quits(kCloseQuitsOn);
  {
    HostProcess host(root_.path());
    const std::string window = wait_shown(host);
    ASSERT_FALSE(window.empty()) << host_log();
    ASSERT_TRUE(send_delete_window(window));
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end after the quit\n" << crumbs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host_log();
  }
  EXPECT_TRUE(crumb("exit intent: user-quit")) << crumbs();
  // An orderly, intended exit without problems removes its own marker.
  EXPECT_TRUE(crumb("exit requested: code=Some(0) windows=")) << crumbs();
  EXPECT_TRUE(crumb("clean exit")) << crumbs();
  EXPECT_FALSE(std::filesystem::exists(data() / kSessionMarkerFileName)) << crumbs();

  HostProcess next(root_.path());
  // The next start has classified the previous run once it claims the marker.
  ASSERT_TRUE(wait_until([&] {
    const auto claimed = parse_session_marker(read_all(data() / kSessionMarkerFileName));
    return (claimed && claimed->pid == static_cast<std::uint32_t>(next.pid())) || !next.running();
  })) << crumbs();
  EXPECT_FALSE(std::filesystem::exists(data() / kUncleanStreakFileName)) << crumbs();
  // It says so, in the breadcrumbs and in the desktop log.
  constexpr std::string_view kInOrder =
      "previous run left no session marker (it quit in order, or there was none); not a crash";
  const std::string text = crumbs();
  const auto said = text.rfind(kInOrder);
  ASSERT_NE(said, std::string::npos) << text;
  EXPECT_GT(said, text.rfind("clean exit")) << text;
  EXPECT_TRUE(wait_until([&] { return logged_previous_run_as(root_.path(), kInOrder); })) << crumbs();
  next.end_with(SIGTERM);
}

TEST_F(HostUserQuit, WithoutATrayClosingTheMainWindowQuitsCleanly) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the indicator library needs a mount namespace (root)";
  set_close_quits(kCloseQuitsOff);
  HostProcess host(root_.path(), without_indicator_library());
  const std::string window = wait_shown(host);
  ASSERT_FALSE(window.empty()) << host_log();
  // The tray comes after the handshake.
  ASSERT_TRUE(wait_until([&] { return crumb("setup: no tray (libayatana-appindicator3 does not load)"); })) << crumbs();
  ASSERT_TRUE(send_delete_window(window));
  const auto status = host.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the host did not end after the close\n" << crumbs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host_log();
  EXPECT_TRUE(crumb("main window close requested: quitting (no tray to hide the window in)")) << crumbs();
  EXPECT_FALSE(crumb("hid to tray")) << crumbs();
  EXPECT_TRUE(crumb("clean exit")) << crumbs();
  EXPECT_FALSE(std::filesystem::exists(data() / kSessionMarkerFileName)) << crumbs();
}

TEST_F(HostUserQuit, ClosingTheMainWindowWhenClosingDoesNotQuitHidesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  set_close_quits(kCloseQuitsOff);
  HostProcess host(root_.path());
  const std::string window = wait_shown(host);
  ASSERT_FALSE(window.empty()) << host_log();
  ASSERT_TRUE(send_delete_window(window));
  ASSERT_TRUE(wait_until([&] { return visible_vorn_windows().empty() || !host.running(); })) << host_log();
  EXPECT_TRUE(host.running()) << host_log();
  EXPECT_TRUE(crumb("main window close requested: hid to tray")) << crumbs();
  // A quit records its intent before the window goes; a hide records none.
  EXPECT_FALSE(crumb("exit intent")) << crumbs();
  EXPECT_FALSE(crumb("window destroyed: main")) << crumbs();
  (void)host.end_with(SIGTERM);
}

} // namespace
} // namespace vorn::testing
