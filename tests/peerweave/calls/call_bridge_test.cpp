// A call from the embedded page of a real shell window under Xvfb, through
// the command bridge, against a harness device in this process on the
// addresses of a veth pair in a namespace the test made: the page begins,
// applies the harness's answer and passes candidates both ways; its `events`
// channel carries "connecting", "connected" and "stats" with the route
// "direct"; a reload of the page ends the call (its channel is gone, so the
// call's next event is refused).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "call_devices.h"
#include "page_invoke_fixture.h"

namespace vorn::peerweave::testing {
namespace {

class CallBridge : public vorn::testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    page_registry_ = new CallMediaRegistry();
    page_layer_ = new DirectLayerState({});
    vorn::testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      KitCallMediaOptions options;
      options.microphone = std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 1, 100);
      options.play_remote = [](mb::MediaTrack) {};
      options.runtime = &runtime;
      PeerweaveCallMediaCommandDeps deps;
      deps.runtime = &runtime;
      deps.kit = std::make_shared<KitCallMediaKit>(std::move(options));
      deps.registry = page_registry_;
      deps.layer = page_layer_;
      deps.endpoint_key = [](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
        co_return key_from(1);
      };
      ASSERT_TRUE(register_peerweave_call_media_commands(bodies, deps));
    };
    start_page_host(setup);
    DirectConfigureRequest request{"main", std::string(kAccountA), "device-a", Mode::fallback,
                                   {{std::string(kAccountB), "device-b", core::to_lower_hex(key_from(2).public_key())}},
                                   {}};
    ASSERT_TRUE(page_layer_->configure(request));
  }
  static void TearDownTestSuite() { remove_page_host_files(); }

  // Begins from the main page with a channel that keeps its events in window.__call.
  static nlohmann::json begin_from_page(const nlohmann::json& args) {
    const std::string body =
        "window.__call = [];"
        "const events = new window.__VORN__.core.Channel(m => window.__call.push(JSON.stringify(m)));"
        "try { return { ok: await window.__VORN__.core.invoke('peerweave_call_media_begin', Object.assign(" +
        args.dump() +
        ", { events })) }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }";
    auto answer = vorn::testing::call_in_page(page(), body);
    return answer ? *answer : nlohmann::json{{"error", "<no answer>"}};
  }
  static std::vector<nlohmann::json> page_events() {
    std::vector<nlohmann::json> out;
    auto seen = vorn::testing::call_in_page(page(), "return window.__call || [];");
    if (!seen) return out;
    for (const auto& text : *seen) out.push_back(nlohmann::json::parse(text.get<std::string>()));
    return out;
  }

  static inline CallMediaRegistry* page_registry_ = nullptr;
  static inline DirectLayerState* page_layer_ = nullptr;
};

TEST_F(CallBridge, ThePageCallsAndAReloadEndsTheCall) {
  core::Runtime runtime(core::RuntimeConfig{2});
  core::SteadyClock clock;
  auto harness = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", 2,
                                          1, runtime, clock);
  const nlohmann::json begin = {{"accountId", kAccountA}, {"peerAccount", kAccountB}, {"peerDevice", "device-b"},
                                {"callId", kCallId},      {"directAllowed", true},    {"iceServers", nlohmann::json::array()},
                                {"mediaKey", kMediaKey}};
  auto begun = begin_from_page(begin);
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  const std::string id = begun["ok"]["id"];
  const auto& offer = begun["ok"]["description"];

  auto harness_events = std::make_shared<Events>();
  auto answered = run(runtime, call_media_begin(harness->env, harness->request(
                                                                  Description{offer["sdp"], offer["fingerprint"],
                                                                              offer["signature"]},
                                                                  harness_events)));
  ASSERT_TRUE(answered) << answered.error();
  const nlohmann::json answer = {{"sdp", answered->description.sdp},
                                 {"fingerprint", answered->description.fingerprint},
                                 {"signature", answered->description.signature}};
  auto applied = invoke("peerweave_call_media_apply", {{"id", id}, {"accountId", kAccountA}, {"answer", answer}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();

  // The candidates cross as the page carries them, until both are connected.
  std::size_t from_harness = 0;
  std::size_t from_page = 0;
  auto page_state_is = [](const std::vector<nlohmann::json>& events, std::string_view state) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["type"] == "state") return (*it)["state"] == state;
    }
    return false;
  };
  std::vector<nlohmann::json> events;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto batches = harness_events->of_type("candidates");
    for (; from_harness < batches.size(); ++from_harness) {
      auto given = invoke("peerweave_call_media_candidates",
                          {{"accountId", kAccountA}, {"id", id}, {"batch", batches[from_harness]["batch"]}});
      EXPECT_TRUE(given.contains("ok")) << given.dump();
    }
    events = page_events();
    std::vector<nlohmann::json> page_batches;
    for (const auto& e : events) {
      if (e["type"] == "candidates") page_batches.push_back(e);
    }
    for (; from_page < page_batches.size(); ++from_page) {
      auto batch = core::json_bind<CandidateBatch>(page_batches[from_page]["batch"]);
      ASSERT_TRUE(batch);
      (void)run(runtime, call_media_candidates(harness->env, "main", harness->account, answered->id, *batch,
                                               std::nullopt));
    }
    if (page_state_is(events, "connected") && harness_events->last_state_is("connected")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(page_state_is(events, "connected")) << nlohmann::json(events).dump();
  EXPECT_EQ(events.front()["type"], "state");
  EXPECT_EQ(events.front()["state"], "connecting");

  // Statistics come every second with the route of a direct call.
  std::optional<nlohmann::json> stats;
  ASSERT_TRUE(vorn::testing::pump_until([&] {
    for (const auto& e : page_events()) {
      if (e["type"] == "stats") stats = e;
    }
    return stats.has_value();
  }));
  EXPECT_EQ((*stats)["route"], "direct");

  // A reload: the call's next event finds its channel gone and ends the call.
  webkit_web_view_reload(page());
  EXPECT_TRUE(vorn::testing::pump_until([&] { return !page_registry_->find(id, std::nullopt); }));
  ASSERT_TRUE(vorn::testing::wait_page_loaded(page()));

  close_call_media(harness->env, answered->id);
  runtime.shutdown();
  harness.reset();
}

} // namespace
} // namespace vorn::peerweave::testing
