// The update-guard commands invoked by the embedded pages of a real shell:
// the main page reports a policy and a release document, a pop-out is
// refused, and a pop-out hears the service-changed event when the main page
// publishes.

#include <cstdlib>
#include <memory>
#include <string>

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
#include "bridge/command_tasks.h"
#include "bridge/shell_bridge.h"
#include "denoise/state.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/commands.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

class GuardBridge : public ::testing::Test {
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
    auto slot = std::make_shared<AppHandleSlot>();
    ASSERT_TRUE(register_update_guard_commands(*bodies_, UpdateGuardCommandDeps{runtime_, slot}));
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
    slot->set(*app_);
    auto config = main_window_config(built_->context->config, WindowFrame::vorn);
    ASSERT_TRUE(config.ok());
    ASSERT_TRUE(app_->create_window(*config).ok());
    auto popout = *config;
    popout.label = "dm-popout-1";
    ASSERT_TRUE(app_->create_window(popout).ok());
    for (const char* label : {"main", "dm-popout-1"}) {
      auto webview = app_->webview(label);
      ASSERT_TRUE(webview.has_value());
      ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
    }
  }

  static void TearDownTestSuite() {
    delete xdg_;
    xdg_ = nullptr;
  }

  static nlohmann::json invoke_from(const std::string& label, const std::string& command, const nlohmann::json& args) {
    const std::string body = "try { const v = await window.__VORN__.core.invoke('" + command + "', " + args.dump() +
                             "); return { ok: v === undefined ? null : v }; } catch (e) { return { error: typeof e === "
                             "'string' ? e : String(e && e.message || e) }; }";
    auto answer = testing::call_in_page(app_->webview(label)->native(), body);
    return answer ? *answer : nlohmann::json{{"error", "<no answer>"}};
  }

  static inline testing::TempDir* xdg_ = nullptr;
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

TEST_F(GuardBridge, TheMainPageReportsAndIsAnsweredWithNullOrTheRefusal) {
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"mode", "normal"}, {"localNetworkPaused", nullptr}}),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"localNetworkPaused", false}}),
            (nlohmann::json{{"ok", nullptr}}));
  const nlohmann::json refusal = {{"error", std::string(peerweave::kGuardRefusal)}};
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", nlohmann::json::object()), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"beaconState", {{"chain", 1}}}}), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"mode", "normal"}, {"localNetworkPaused", true}}), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_authorize", {{"authorization", {{"version", 1}}}}), refusal);
  EXPECT_EQ(refusal["error"].get<std::string>().size(), 42u);
  // A wrong argument type is the bridge's argument error, not the guard's.
  const auto wrong = invoke_from("main", "peerweave_update_policy", {{"localNetworkPaused", "yes"}});
  ASSERT_TRUE(wrong.contains("error"));
  EXPECT_NE(wrong, refusal);
}

TEST_F(GuardBridge, APopOutIsRefusedAndHearsTheMainPagePublish) {
  const auto policy = invoke_from("dm-popout-1", "peerweave_update_policy", {{"mode", "normal"}});
  ASSERT_TRUE(policy.contains("error")) << policy.dump();
  const auto authorize = invoke_from("dm-popout-1", "peerweave_update_authorize", {{"authorization", 1}});
  ASSERT_TRUE(authorize.contains("error")) << authorize.dump();

  ASSERT_TRUE(testing::call_in_page(app_->webview("dm-popout-1")->native(),
                                    "window.__changed = 0; await window.__VORN__.event.listen("
                                    "'vorn-peerweave-service-changed', () => { window.__changed++; }); return true;"));
  EXPECT_EQ(invoke_from("main", "peerweave_beacon_service_publish",
                        {{"mode", "normal"}, {"beacon", {{"b", 1}}}, {"ready", true}}),
            (nlohmann::json{{"ok", nullptr}}));
  std::optional<nlohmann::json> changed;
  for (int attempt = 0; attempt < 200 && !(changed && *changed == 1); ++attempt) {
    changed = testing::call_in_page(app_->webview("dm-popout-1")->native(), "return window.__changed;");
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(invoke_from("dm-popout-1", "peerweave_beacon_service_read", nlohmann::json::object()),
            (nlohmann::json{{"ok", {{"mode", "normal"}, {"beacon", {{"b", 1}}}, {"ready", true}}}}));
}

} // namespace
} // namespace vorn
