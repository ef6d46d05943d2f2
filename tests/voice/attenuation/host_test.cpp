// Attenuation through the real host quitting on SIGTERM (a logout, a
// shutdown, `systemctl --user stop`): another application is lowered from the
// host's page, and the host's orderly quit gives it its exact volume back
// before the host is gone, leaves no journal, and the next start says the
// run was ended by SIGTERM. The page's commands reach the running host
// through WebKit's remote inspector (page_inspector.py), the way a developer
// reaches them, with the host's developer tools allowed by its marker file.
// Runs against PulseAudio, or PipeWire's PulseAudio server (sound_server.h).

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "sound_server.h"
#include "temp_dir.h"

namespace vorn::testing {
namespace {

constexpr std::uint32_t kOriginal = 50000;
// 50000 × ∛0.3: the original lowered by a strength of 0.7.
constexpr std::uint32_t kDucked = 33472;
constexpr std::string_view kSigtermNamed =
    "previous run was ended by SIGTERM (logout or system shutdown); not a crash";

// The page's answer to `command`, invoked from the page of the host whose
// inspector listens on `port`.
nlohmann::json invoke(std::uint16_t port, const std::string& command, const nlohmann::json& args) {
  const std::string out = run_output("/usr/bin/python3 '" VORN_PAGE_INSPECTOR "' " + std::to_string(port) + " " +
                                     command + " '" + args.dump() + "'");
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(AttenuationHost, SigtermWhileAnotherApplicationIsDuckedGivesItsVolumeBackBeforeTheHostIsGone) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  SoundServer server;
  ASSERT_TRUE(SoundServer::ok()) << "no sound server";
  Player other(server, "Other Tone", "otherplay");
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + std::to_string(other.index()) + " " +
                         std::to_string(kOriginal)).c_str()), 0);
  ASSERT_TRUE(eventually([&] { return other.volume() == kOriginal; }, kHostGuard));

  TempDir root;
  const auto data = root.path() / "data" / "chat.vorn.desktop";
  write_plain(data / "enable-devtools", "");
  auto crumbs = [&] { return read_all(data / ".vorn-breadcrumbs.txt"); };
  const std::uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  HostLaunch launch;
  launch.env = {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port)};
  {
    HostProcess host(root.path(), launch);
    ASSERT_TRUE(wait_until([&] {
      return crumbs().find("frontend_ready: handshake received") != std::string::npos || !host.running();
    })) << crumbs();
    const nlohmann::json done = {{"ok", nullptr}};
    ASSERT_EQ(invoke(port, "attenuation_configure", {{"config", {{"strength", 0.7}, {"enabled", true}}}}), done);
    ASSERT_EQ(invoke(port, "attenuation_signal", {{"speaking", true}}), done);
    // The host's guard, not the default 10 s: a loaded machine may take longer to duck.
    ASSERT_TRUE(eventually(
        [&] {
          const auto volume = other.volume();
          return volume && *volume + 3 >= kDucked && *volume <= kDucked + 3;
        },
        kHostGuard))
        << other.volume().value_or(0);
    // Still speaking when the signal comes: only the quit can raise it again.
    ASSERT_EQ(invoke(port, "attenuation_signal", {{"speaking", true}}), done);
    ASSERT_TRUE(std::filesystem::exists(data / "attenuation-journal.json"));

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end after SIGTERM\n" << crumbs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << crumbs();
  }
  EXPECT_EQ(other.volume(), kOriginal) << "restored before the host was gone";
  EXPECT_FALSE(std::filesystem::exists(data / "attenuation-journal.json"));
  EXPECT_NE(crumbs().find("SIGTERM: quitting in order"), std::string::npos) << crumbs();

  HostProcess next(root.path(), launch);
  EXPECT_TRUE(wait_until([&] { return logged_previous_run_as(root.path(), kSigtermNamed) || !next.running(); }))
      << crumbs();
  EXPECT_NE(crumbs().find(kSigtermNamed), std::string::npos) << crumbs();
}

} // namespace
} // namespace vorn::testing
