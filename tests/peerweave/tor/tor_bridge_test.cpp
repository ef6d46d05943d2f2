// `peerweave_tor_configure` invoked by the embedded page of a real shell
// window through the command bridge: the main window gets the account's
// onion address and its onEvent channel carries the layer's events in their
// member order; a pop-out is refused.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_invoke_fixture.h"
#include "peerweave/tor/commands.h"
#include "peerweave/tor/onion_address.h"

namespace vorn {
namespace {

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TorBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data) {
      // The real layer; configure builds no Tor client, so no tor runs here.
      layer_ = new std::shared_ptr<peerweave::TorLayer>(
          make_process_tor_layer(runtime, [data] { return core::DirResult(data); }));
      PeerweaveTorCommandDeps deps;
      deps.layer = *layer_;
      deps.runtime = &runtime;
      deps.load_onion_seed = [](std::string, std::string,
                                bool) -> boost::asio::awaitable<peerweave::TorExpected<peerweave::SecretSeed>> {
        peerweave::SecretSeed seed{};
        seed[0] = 42;
        co_return seed;
      };
      ASSERT_TRUE(register_peerweave_tor_commands(bodies, deps));
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }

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
    auto answer = testing::call_in_page(page(label), body);
    return answer ? *answer : nlohmann::json{{"error", "<no answer>"}};
  }

  static inline std::shared_ptr<peerweave::TorLayer>* layer_ = nullptr;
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
    events = testing::call_in_page(page(), "return window.__torEvents;");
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
