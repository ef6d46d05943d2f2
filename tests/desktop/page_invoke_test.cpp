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

#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "app/managed_state.h"
#include "app_context/access_table.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "bridge/shell_bridge.h"
#include "denoise/state.h"
#include "desktop/commands.h"
#include "peerweave/account/keychain.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class PageInvoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xdg_ = new testing::TempDir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(name, (xdg_->path() / name).c_str(), 1);
    }
    built_ = std::make_shared<BuiltContext>();
    auto context = generate_context(std::make_unique<AssetTable>(embedded_asset_table()));
    ASSERT_TRUE(context.has_value());
    built_->context = std::make_unique<const AppContext>(std::move(context).value());
    built_->access = std::make_unique<const AccessTable>(build_application_access_table());
    runtime_ = new core::Runtime(core::RuntimeConfig{2});
    tasks_ = new DetachedTasks(*runtime_);
    bodies_ = new CommandBodies();
    const auto data = xdg_->path() / "data";
    auto store = std::make_shared<CredentialStore>([data] { return core::Expected<std::filesystem::path, std::string>(data); },
                                                   make_system_keychain(std::string(kAppIdentifier)));
    ASSERT_TRUE(register_desktop_commands(*bodies_, DesktopCommandDeps{store}));
    auto dispatcher = std::make_shared<const CommandDispatcher>(
        *bodies_, [](std::function<void()> job) { tasks_->spawn(std::move(job)); });

    shell::AppBuilder builder;
    builder.manage(std::make_shared<NativeDenoiseManager>());
    builder.assets(make_app_asset_handler(built_));
    builder.access_check(make_access_check(built_));
    builder.invoke_handler(make_invoke_handler(dispatcher, holds_managed_state));
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
    auto config = main_window_config(built_->context->config, WindowFrame::vorn);
    ASSERT_TRUE(config.ok());
    ASSERT_TRUE(app_->create_window(*config).ok());
    auto webview = app_->webview("main");
    ASSERT_TRUE(webview.has_value());
    ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
  }

  static WebKitWebView* page() { return app_->webview("main")->native(); }

  static inline testing::TempDir* xdg_ = nullptr;
  // The rest lives for the process, as in the host.
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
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
