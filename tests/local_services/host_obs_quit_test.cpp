// The real host quits cleanly after OBS has streamed into it: aiortc
// (whip_client.py) publishes as OBS does into the host's WHIP endpoint, and
// the user's quit (a close request of the main window while closing quits)
// ends the host with status 0, round after round, both once the stream has
// ended and while it is still live.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_process.h"
#include "temp_dir.h"

// Last: it brings Xlib's macros.
#include "window_close.h"

namespace vorn::testing {
namespace {

constexpr int kRounds = 20;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class HostObsQuit : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path data() const { return root_.path() / "data" / "chat.vorn.desktop"; }
  [[nodiscard]] std::string crumbs() const { return read_all(data() / ".vorn-breadcrumbs.txt"); }
  [[nodiscard]] std::string host_log() const { return read_all(root_.path() / "host.log"); }

  // Closing quits, and OBS has been connected before, so the endpoint comes
  // up on its own after start-up on the port it had.
  void prepare(std::uint16_t port) {
    write_plain(data() / "startup.json", R"({"start_minimized":false,"close_quits":true})");
    const auto settings = data() / "obs-whip.json";
    write_plain(settings, "{\"port\":" + std::to_string(port) + ",\"token\":\"" + std::string(kToken) +
                              "\",\"used\":true}");
    ::chmod(settings.c_str(), 0600);
  }

  // The X id of the host's one visible window, once its page reported ready.
  std::string wait_shown(const HostProcess& host) {
    EXPECT_TRUE(wait_until([&] {
      return crumbs().find("frontend_ready: handshake received") != std::string::npos || !host.running();
    })) << crumbs();
    std::string id;
    EXPECT_TRUE(wait_until([&] {
      const auto windows = visible_vorn_windows();
      if (windows.size() == 1) id = windows.front().id;
      return !id.empty() || !host.running();
    })) << host_log();
    return id;
  }

  PipedChild publish(std::uint16_t port, bool delete_at_end) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/local_services/whip_client.py",
                                     "http://127.0.0.1:" + std::to_string(port) + "/whip", std::string(kToken)};
    if (delete_at_end) args.emplace_back("--delete");
    return PipedChild(args);
  }

  TempDir root_;
};

TEST_F(HostObsQuit, QuittingAfterAnEndedOrALiveStreamEndsTheHostWithStatusZero) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  const std::uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  for (int round = 0; round < kRounds; ++round) {
    const bool live = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (live ? " (live stream)" : " (ended stream)"));
    prepare(port);
    HostProcess host(root_.path());
    const std::string window = wait_shown(host);
    ASSERT_FALSE(window.empty()) << host_log();
    ASSERT_TRUE(wait_until([&] { return listening(port) || !host.running(); })) << host_log();

    PipedChild obs = publish(port, !live);
    ASSERT_EQ(obs.line("status"), "201") << host_log();
    // Pictures and sound flow for a moment through the kit's threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!live) {
      obs.close_stdin();  // the publisher ends its stream with a DELETE, then leaves
      obs.wait();
    }
    ASSERT_TRUE(send_delete_window(window));
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end after the quit\n" << crumbs();
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) : "status " + std::to_string(*status))
        << "\n" << host_log();
  }
}

// A logout or `systemctl --user stop` sends SIGTERM: the host quits as the
// tray's Quit does, closing OBS's live stream and releasing the ingest, ends
// with status 0, and its next start says the run was ended by SIGTERM.
TEST_F(HostObsQuit, SigtermDuringALiveStreamQuitsInOrder) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  const std::uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  prepare(port);
  {
    HostProcess host(root_.path());
    ASSERT_FALSE(wait_shown(host).empty()) << host_log();
    ASSERT_TRUE(wait_until([&] { return listening(port) || !host.running(); })) << host_log();
    PipedChild obs = publish(port, false);
    ASSERT_EQ(obs.line("status"), "201") << host_log();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end after SIGTERM\n" << crumbs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) : "status " + std::to_string(*status))
        << "\n" << crumbs();
  }
  const std::string text = crumbs();
  const auto received = text.find("SIGTERM received");
  ASSERT_NE(received, std::string::npos) << text;
  EXPECT_LT(received, text.find("SIGTERM: quitting in order")) << text;
  EXPECT_LT(text.find("SIGTERM: quitting in order"), text.find("exit: OBS ingest released, its live stream closed"))
      << text;
  EXPECT_NE(text.find("clean exit"), std::string::npos) << text;

  HostProcess next(root_.path());
  constexpr std::string_view kNamed = "previous run was ended by SIGTERM (logout or system shutdown); not a crash";
  EXPECT_TRUE(wait_until([&] { return logged_previous_run_as(root_.path(), kNamed) || !next.running(); }))
      << crumbs();
  EXPECT_NE(crumbs().find(kNamed), std::string::npos) << crumbs();
  EXPECT_FALSE(std::filesystem::exists(data() / ".vorn-unclean-streak")) << crumbs();
}

} // namespace
} // namespace vorn::testing
