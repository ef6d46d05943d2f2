// `peerweave_tor_configure` invoked by the embedded page of a real shell
// window through the command bridge: the main window gets the account's
// onion address and its onEvent channel carries the layer's events in their
// member order; a pop-out is refused.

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
#include "bridge/shell_bridge.h"
#include "denoise/state.h"
#include "peerweave/tor/commands.h"
#include "peerweave/tor/onion_address.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TorBridge : public ::testing::Test {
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
    // The real layer; configure builds no Tor client, so no tor runs here.
    layer_ = new std::shared_ptr<peerweave::TorLayer>(
        make_process_tor_layer(*runtime_, [] { return core::DirResult(xdg_->path() / "data"); }, [] {}));
    PeerweaveTorCommandDeps deps;
    deps.layer = *layer_;
    deps.runtime = runtime_;
    deps.load_onion_seed = [](std::string, std::string,
                              bool) -> boost::asio::awaitable<peerweave::TorExpected<peerweave::SecretSeed>> {
      peerweave::SecretSeed seed{};
      seed[0] = 42;
      co_return seed;
    };
    ASSERT_TRUE(register_peerweave_tor_commands(*bodies_, deps));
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
    auto popout = *config;
    popout.label = "chat-popout-1";
    ASSERT_TRUE(app_->create_window(popout).ok());
    for (const char* label : {"main", "chat-popout-1"}) {
      auto webview = app_->webview(label);
      ASSERT_TRUE(webview.has_value());
      ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
    }
  }

  static void TearDownTestSuite() {
    delete xdg_;
    xdg_ = nullptr;
  }

  // Configures from the page of `label` with a fresh channel that records
  // what it receives in window.__torEvents.
  static nlohmann::json configure_from(const std::string& label) {
    const nlohmann::json args = {
        {"accountId", kAccount},
        {"deviceSigningKey", std::string(64, '1')},
        {"torAuthPrivateKey", std::string(64, '2')},
        {"friends", nlohmann::json::array({{{"torAuthKey", std::string(64, '3')},
                                            {"deviceKeys", nlohmann::json::array({std::string(64, '4')})}}})},
        {"listen", true},
        {"requireTorRelays", false},
        {"privateCall",
         {{"localDeviceId", "desk-1"}, {"generation", std::string(32, 'c')}, {"devices", nlohmann::json::array()}}},
    };
    const std::string body =
        "window.__torEvents = [];"
        "const onEvent = new window.__VORN__.core.Channel(m => window.__torEvents.push(JSON.stringify(m)));"
        "try { return { ok: await window.__VORN__.core.invoke('peerweave_tor_configure', Object.assign(" +
        args.dump() +
        ", { onEvent })) }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }";
    auto answer = testing::call_in_page(app_->webview(label)->native(), body);
    return answer ? *answer : nlohmann::json{{"error", "<no answer>"}};
  }

  static inline testing::TempDir* xdg_ = nullptr;
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline std::shared_ptr<peerweave::TorLayer>* layer_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

TEST_F(TorBridge, TheMainPageGetsTheAddressAndItsChannelTheEvents) {
  auto answer = configure_from("main");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  peerweave::SecretSeed seed{};
  seed[0] = 42;
  EXPECT_EQ(answer["ok"], peerweave::onion_address_from_key(seed));
  EXPECT_EQ(answer["ok"].get<std::string>().size(), 62u);

  // The one onion service comes up: the channel of the configuring call hears it.
  auto runtime = (*layer_)->with_tor_state(kAccount);
  ASSERT_TRUE(runtime);
  (*runtime)->mark_service_ready();
  std::optional<nlohmann::json> events;
  for (int attempt = 0; attempt < 200 && !(events && events->size() == 1); ++attempt) {
    events = testing::call_in_page(app_->webview("main")->native(), "return window.__torEvents;");
  }
  ASSERT_TRUE(events && events->size() == 1) << (events ? events->dump() : "<no answer>");
  EXPECT_EQ((*events)[0], R"({"type":"privatecallready","generation":")" + std::string(32, 'c') + "\"}");
}

TEST_F(TorBridge, APopOutIsRefused) {
  auto answer = configure_from("chat-popout-1");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // The access table already keeps the Tor commands to the main window.
  EXPECT_EQ(answer["error"], "Command peerweave_tor_configure not allowed by ACL");
}

} // namespace
} // namespace vorn
