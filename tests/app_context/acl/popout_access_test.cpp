// The access table in front of the registered command bodies, inside a real
// shell: a chat pop-out window may not reach the Peerweave commands even now
// that they have bodies, and the access table's names without a routine are
// answered as unknown commands.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "app/managed_state.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "app_context/access_table.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "app/command_registry.h"
#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "bridge/shell_bridge.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

constexpr const char* kPopoutLabel = "chat-popout-1";


class PopoutAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The web engine and the command bodies keep their data under the XDG directories.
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
    frame_store_ = new WindowFrameStore(core::DirResult(xdg_->path() / "data"));
    bodies_ = new CommandBodies();
    CommandDeps deps;
    deps.app_data_dir = [dir = xdg_->path() / "data"] { return core::DirResult(dir); };
    deps.runtime = runtime_;
    deps.frame_store = frame_store_;
    ASSERT_TRUE(register_command_bodies(*bodies_, deps).has_value());
    auto dispatcher = std::make_shared<const CommandDispatcher>(
        *bodies_, [](std::function<void()> job) { tasks_->spawn(std::move(job)); });

    shell::AppBuilder builder;
    builder.assets(make_app_asset_handler(built_));
    builder.access_check(make_access_check(built_));
    builder.invoke_handler(make_invoke_handler(dispatcher, holds_managed_state));
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
    // The pop-out loads the same page as the main window; only its label differs.
    auto config = main_window_config(built_->context->config, WindowFrame::vorn);
    ASSERT_TRUE(config.ok());
    config->label = kPopoutLabel;
    ASSERT_TRUE(app_->create_window(*config).ok());
    auto webview = app_->webview(kPopoutLabel);
    ASSERT_TRUE(webview.has_value());
    ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
  }

  static void TearDownTestSuite() {
    delete xdg_;
    xdg_ = nullptr;
  }

  // Invokes `command` from the pop-out's page: {"ok": value} or {"error": text}.
  static nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::invoke_from_page(app_->webview(kPopoutLabel)->native(), command, args);
  }

  static inline testing::TempDir* xdg_ = nullptr;
  // The rest lives for the process, as in the host.
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline WindowFrameStore* frame_store_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

TEST_F(PopoutAccess, PeerweaveCommandsAreRefusedBeforeTheirBodies) {
  const nlohmann::json args = {{"kind", "central"}, {"accountId", "01234567-89ab-4def-8123-456789abcdef"}};
  for (const char* command : {"peerweave_store_claim", "peerweave_account_secret_get"}) {
    EXPECT_EQ(invoke(command, args),
              (nlohmann::json{{"error", "Command " + std::string(command) + " not allowed by ACL"}}));
  }
}

TEST_F(PopoutAccess, IdentityKeysAreAdmittedButServeOnlyTheMainWindow) {
  // The access table lets every app window reach these two; the mnemonic is
  // the account's root secret, so the bodies refuse the pop-out themselves.
  const nlohmann::json refused = {{"error", "Account secrets are only available in the main window"}};
  EXPECT_EQ(invoke("generate_vorn_key"), refused);
  EXPECT_EQ(invoke("derive_keypair", {{"mnemonicWords", "abandon abandon abandon abandon abandon abandon abandon "
                                                        "abandon abandon abandon abandon about"}}),
            refused);
}

TEST_F(PopoutAccess, AdmittedNamesWithoutARoutineAreNotFound) {
  for (const char* command : {"screen_self_preview_size", "screen_share_audio_level", "screen_share_voice_health",
                              "start_screen_publish", "stop_screen_publish", "switch_screen_source"}) {
    EXPECT_EQ(invoke(command), (nlohmann::json{{"error", "Command " + std::string(command) + " not found"}}));
  }
}

TEST_F(PopoutAccess, RegisteredBodiesAnswerThePopoutWhereAdmitted) {
  // Admitted for pop-outs and now registered: answered by its body.
  auto answer = invoke("list_blocked_apps");
  EXPECT_EQ(answer, (nlohmann::json{{"ok", nlohmann::json::array()}}));
}

TEST_F(PopoutAccess, TheRefreshTokenIsAdmittedAndTheWrapperAnsweredCommandsAnswer) {
  // Granted to the pop-outs for their sign-in: the access table lets them through
  // (the keyring body belongs to the desktop credentials and answers once built).
  for (const char* command : {"get_secure_refresh_token", "clear_secure_refresh_token"}) {
    const auto answer = invoke(command);
    EXPECT_NE(answer, (nlohmann::json{{"error", "Command " + std::string(command) + " not allowed by ACL"}}))
        << command;
  }
  // Commands whose wrapper carries the body answer null even with nothing running.
  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", true}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("attenuation_end"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("stop_radio_icy_watch"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_vexilor_strength", {{"strength", 0.5}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_input_gate_threshold", {{"rms", -1.0}}), (nlohmann::json{{"ok", nullptr}}));
}

} // namespace
} // namespace vorn
