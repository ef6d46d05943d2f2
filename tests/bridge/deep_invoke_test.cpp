// Invokes nested far deeper than any command's arguments, sent by a real page
// through the real shell and the host's command bridge: refused with a binding
// error while the message is read, and the host goes on answering.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "app_context/access_table.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "app/managed_state.h"
#include "denoise/state.h"
#include "voice/commands.h"
#include "bridge/shell_bridge.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

constexpr const char* kJsonArgCommand = "streamdeck_push_snapshot";

// Answers how many arrays the snapshot nests, walking down its first elements.
void answer_snapshot_depth(CommandInvocation& inv) {
  const auto* snapshot = inv.args.get<nlohmann::json>("snapshot");
  std::size_t depth = 0;
  for (const nlohmann::json* at = snapshot; at != nullptr && at->is_array();
       at = at->empty() ? nullptr : &(*at)[0]) {
    ++depth;
  }
  inv.reply.send(CommandAnswer::value(depth));
}

class DeepInvoke : public ::testing::Test {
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
    ASSERT_TRUE(register_voice_commands(*bodies_, VoiceCommandDeps{}));
    ASSERT_TRUE(bodies_->register_body(kJsonArgCommand, answer_snapshot_depth));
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

  static WebKitWebView* page() { return app_->webview("main")->native(); }

  // Posts `message` (JavaScript that evaluates to the message text) to the
  // bridge as any script of the page can, bypassing the page API's own
  // JSON.stringify; the answer object.
  static nlohmann::json post_raw(const std::string& message) {
    const std::string body = R"JS(
      const id = 900000 + Math.floor(Math.random() * 1000);
      return await new Promise((resolve) => {
        const onAnswer = (event) => {
          const text = String(event.detail);
          if (!text.startsWith(id + '\n')) return;
          window.removeEventListener('vorn:ipc-response', onAnswer);
          resolve(JSON.parse(text.slice(text.indexOf('\n') + 1)));
        };
        window.addEventListener('vorn:ipc-response', onAnswer);
        window.dispatchEvent(new CustomEvent('vorn:ipc-request', { detail: id + '\n' + ()JS" +
                             message + R"JS() }));
      });)JS";
    return testing::call_in_page(page(), body).value_or(nlohmann::json{{"error", "<no answer>"}});
  }

  // JavaScript for a message whose snapshot argument nests `depth` arrays.
  static std::string nested_message(std::size_t depth, bool command_first = true) {
    const std::string n = std::to_string(depth);
    const std::string payload = "'\"payload\":{\"snapshot\":' + '['.repeat(" + n + ") + ']'.repeat(" + n + ") + '}'";
    const std::string cmd = std::string("'\"cmd\":\"") + kJsonArgCommand + "\"'";
    return command_first ? "'{' + " + cmd + " + ',' + " + payload + " + '}'"
                         : "'{' + " + payload + " + ',' + " + cmd + " + '}'";
  }

  static inline testing::TempDir* xdg_ = nullptr;
  // The rest lives for the process, as in the host.
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

TEST_F(DeepInvoke, TooDeepPayloadsAreRefusedWhileReadAndTheHostGoesOn) {
  const std::string refused =
      std::string("invalid args `snapshot` for command `") + kJsonArgCommand + "`: recursion limit exceeded";
  struct Case {
    std::size_t depth;
    bool command_first;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {127, true, {{"value", 127}}},  // with the payload object: 128 levels, the limit
      {128, true, {{"error", refused}}},
      {100'000, true, {{"error", refused}}},
      {100'000, false, {{"error", "Invoke payload is nested too deeply: recursion limit exceeded"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post_raw(nested_message(c.depth, c.command_first)), c.expected) << c.depth;
    // Still up and answering.
    const auto after = testing::invoke_from_page(page(), "native_voice_capability");
    ASSERT_TRUE(after.contains("ok")) << after.dump();
  }
}

TEST_F(DeepInvoke, ThePageApiStillBindsA127DeepArgument) {
  const std::string body =
      "let v = []; for (let i = 1; i < 127; i++) v = [v];"
      "return await window.__VORN__.core.invoke('" + std::string(kJsonArgCommand) + "', { snapshot: v });";
  EXPECT_EQ(testing::call_in_page(page(), body), nlohmann::json(127));
}

} // namespace
} // namespace vorn
