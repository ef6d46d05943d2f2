// The desktop session commands invoked by a real page of the main window,
// through the shell and the host's command bridge: the dock badge reaches the
// session bus, and bad credential arguments are answered with their texts.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_invoke_fixture.h"
#include "desktop/commands.h"
#include "peerweave/account/keychain.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class PageInvoke : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime&, const std::filesystem::path& data) {
      auto store = std::make_shared<CredentialStore>(
          [data] { return core::Expected<std::filesystem::path, std::string>(data); },
          make_system_keychain(std::string(kAppIdentifier)));
      ASSERT_TRUE(register_desktop_commands(bodies, DesktopCommandDeps{store}));
    };
    start_page_host(setup);
  }
};

TEST_F(PageInvoke, TheBadgeCountReachesTheDock) {
  testing::TempDir temp;
  const auto out = (temp / "monitor.txt").string();
  const pid_t monitor = ::fork();
  ASSERT_GE(monitor, 0);
  if (monitor == 0) {
    std::freopen(out.c_str(), "w", stdout);
    ::execlp("dbus-monitor", "dbus-monitor", "--session",
             "type='signal',interface='com.canonical.Unity.LauncherEntry'", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(testing::invoke_from_page(page(), "set_launcher_badge", {{"count", 4}}),
            nlohmann::json({{"ok", nullptr}}));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (testing::read_all(out).find("int64 4") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  const std::string seen = testing::read_all(out);
  EXPECT_THAT(seen, ::testing::HasSubstr("application://chat.vorn.desktop.desktop")) << seen;
  EXPECT_THAT(seen, ::testing::HasSubstr("int64 4")) << seen;
}

TEST_F(PageInvoke, BadCredentialArgumentsAnswerTheirTexts) {
  const struct {
    const char* command;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {"set_secure_refresh_token", {{"token", "  "}}, "refresh token is empty"},
      {"set_mnemonic_device_key", {{"key", " "}}, "mnemonic device key is empty"},
      {"set_apple_music_user_token", {{"vornUserId", "a.b"}, {"token", "t"}}, "invalid Vorn user id"},
      {"get_apple_music_user_token", {{"vornUserId", std::string(129, 'a')}}, "invalid Vorn user id"},
      {"clear_apple_music_user_token", {{"vornUserId", "\xc3\xa9"}}, "invalid Vorn user id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::invoke_from_page(page(), c.command, c.args), nlohmann::json({{"error", c.error}}))
        << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(xdg_->path() / "data" / "session-store-v1"));
}

} // namespace
} // namespace vorn
