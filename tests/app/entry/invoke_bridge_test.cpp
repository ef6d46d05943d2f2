// The host's command bridge inside a real shell: the embedded page served
// under the configured policy, invokes judged by the application's access
// table and dispatched (synchronous and asynchronous routines) with the
// answers coming back to the page.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "voice/commands.h"
#include "app/managed_state.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "app_context/access_table.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "entry_temp.h"
#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "denoise/state.h"
#include "bridge/shell_bridge.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {


class InvokeBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The web engine keeps its data under the XDG directories: never the user's.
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
    ASSERT_TRUE(register_voice_commands(*bodies_, VoiceCommandDeps{}));
    // A body whose answer's members are not in key order.
    ASSERT_TRUE(bodies_->register_body("get_launch_window_frame", [](CommandInvocation& inv) {
      inv.reply.send(CommandAnswer::ordered(nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}}));
    }));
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

  static void TearDownTestSuite() {
    delete xdg_;
    xdg_ = nullptr;
  }

  // Invokes `command` from the page of the main window: {"ok": value} or {"error": text}.
  static nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::invoke_from_page(app_->webview("main")->native(), command, args);
  }

  static inline testing::TempDir* xdg_ = nullptr;
  // The rest lives for the process, as in the host.
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

TEST_F(InvokeBridge, ServesTheEmbeddedPageWithItsPageApi) {
  auto answer = invoke("plugin:event|emit", {{"event", "vorn_splash_painted"}});
  EXPECT_EQ(answer, (nlohmann::json{{"ok", nullptr}}));
}

TEST_F(InvokeBridge, AnswersEachRoutineKindAndRefusals) {
  struct Case {
    std::string command;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      // synchronous, with a fixed answer
      {"native_voice_capability", nullptr},
      // synchronous, without a body yet
      {"get_window_frame", {{"error", "get_window_frame is not available yet"}}},
      // asynchronous with managed state, answered from a runtime task
      {"collect_crash_report", {{"error", "collect_crash_report is not available yet"}}},
      // not in the access table
      {"no_such_command", {{"error", "Command no_such_command not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command);
    if (c.expected.is_null()) {
      ASSERT_TRUE(answer.contains("ok")) << c.command << ": " << answer.dump();
      EXPECT_EQ(answer["ok"]["platform"], "linux");
    } else {
      EXPECT_EQ(answer, c.expected) << c.command;
    }
  }
}

TEST_F(InvokeBridge, AnswerMembersReachThePageInTheirOrder) {
  const std::string body =
      "const a = await window.__VORN__.core.invoke('get_launch_window_frame'); return JSON.stringify(a);";
  const auto text = testing::call_in_page(app_->webview("main")->native(), body);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"zeta":1,"alpha":{"y":2,"b":3}})");
}

} // namespace
} // namespace vorn
