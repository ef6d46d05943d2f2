// The direct link commands invoked by the embedded page of a real shell
// window through the command bridge, against a harness device in this
// process (its own direct layer and WebRTC kit) on the addresses of a veth
// pair in a network namespace the test made: begin, apply and candidates
// bring the page's channel "ready" and "packet"; the page sends, signs a
// proof and closes.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../direct/direct_test_support.h"
#include "page_invoke_fixture.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/endpoint_proof.h"
#include "peerweave/direct_links/commands.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_task.h"

namespace vorn {
namespace {

namespace pw = peerweave;
using namespace std::chrono_literals;

constexpr int kPageSeed = 1;
constexpr int kHarnessSeed = 2;
const std::string kSession(64, 'd');

pw::DirectConfigureRequest policy(std::string_view account, std::string device, std::string_view peer_account,
                                  std::string peer_device, int peer_seed) {
  return {"main", std::string(account), std::move(device), pw::Mode::fallback,
          {{std::string(peer_account), std::move(peer_device),
            core::to_lower_hex(pw::testing::key_from(peer_seed).public_key())}},
          {}};
}

// The harness device: the page's peer, driven here through the link operations.
struct Harness {
  Harness() : layer({}), kit(std::make_shared<pw::DirectLinkKit>()) {
    EXPECT_TRUE(layer.configure(policy(pw::testing::kAccountB, "device-b", pw::testing::kAccountA, "device-a",
                                       kPageSeed)));
    environment.layer = &layer;
    environment.peers = kit.get();
    environment.endpoint_key = [](std::string_view, std::string_view) -> pw::SignalResult<pw::SigningKey> {
      return pw::testing::key_from(kHarnessSeed);
    };
  }
  ~Harness() {
    layer.reset_account_links(std::nullopt);
    kit->release();
  }

  void record(const nlohmann::ordered_json& event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    changed.notify_all();
  }
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    std::optional<nlohmann::ordered_json> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (e["type"] == type) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  std::size_t count(std::string_view type) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e["type"] == type; }));
  }

  pw::DirectLayerState layer;
  std::shared_ptr<pw::DirectLinkKit> kit;
  pw::LinkEnvironment environment;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> events;
};

class LinkBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    page_layer_ = new pw::DirectLayerState({});
    ASSERT_TRUE(page_layer_->configure(policy(pw::testing::kAccountA, "device-a", pw::testing::kAccountB, "device-b",
                                              kHarnessSeed)));
    page_kit_ = new std::shared_ptr<pw::DirectLinkKit>(std::make_shared<pw::DirectLinkKit>());
    testing::PageHostSetup setup;
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      PeerweaveDirectLinkCommandDeps deps;
      deps.runtime = &runtime;
      deps.layer = page_layer_;
      deps.peers = *page_kit_;
      deps.endpoint_key = [](std::string, bool) -> boost::asio::awaitable<pw::SignalResult<pw::SigningKey>> {
        co_return pw::testing::key_from(kPageSeed);
      };
      deps.close_all_call_media = [] {};
      // No router here: the link announces no mapped candidate.
      deps.port_mapping = pw::LinkPortMapping{};
      ASSERT_TRUE(register_peerweave_direct_link_commands(bodies, deps));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime&) {
      // Every window may call the commands here, so the bodies' own window check shows.
      builder.access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
        return std::vector<shell::AccessEntry>{
            shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
      });
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() {
    page_layer_->reset_account_links(std::nullopt);
    (*page_kit_)->release();
    remove_page_host_files();
  }

  // Begin from the main page with a fresh channel that records its events in window.__links.
  static nlohmann::json begin_from_page(const nlohmann::json& args) {
    const std::string body =
        "window.__links = [];"
        "const events = new window.__VORN__.core.Channel(m => window.__links.push(JSON.stringify(m)));"
        "try { return { ok: await window.__VORN__.core.invoke('peerweave_direct_begin', Object.assign(" +
        args.dump() +
        ", { events })) }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }";
    auto answer = testing::call_in_page(page(), body);
    return answer ? *answer : nlohmann::json{{"error", "<no answer>"}};
  }

  static std::vector<nlohmann::json> page_events() {
    std::vector<nlohmann::json> out;
    auto seen = testing::call_in_page(page(), "return window.__links || [];");
    if (!seen) return out;
    for (const auto& text : *seen) out.push_back(nlohmann::json::parse(text.get<std::string>()));
    return out;
  }

  static std::optional<nlohmann::json> wait_page_event(std::string_view type) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      for (const auto& event : page_events()) {
        if (event["type"] == type) return event;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  static inline pw::DirectLayerState* page_layer_ = nullptr;
  static inline std::shared_ptr<pw::DirectLinkKit>* page_kit_ = nullptr;
};

std::vector<std::uint8_t> payload(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  bytes[0] = first;
  return bytes;
}

pw::CandidateBatch batch_of(const nlohmann::json& event) {
  pw::CandidateBatch batch;
  batch.signature = event["batch"]["signature"].get<std::string>();
  for (const auto& c : event["batch"]["candidates"]) {
    batch.candidates.push_back(
        {c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(), c["sdpMLineIndex"].get<std::int32_t>()});
  }
  return batch;
}

TEST_F(LinkBridge, ThePageOpensALinkSendsSignsAndCloses) {
  Harness harness;
  const nlohmann::json begin = {{"accountId", pw::testing::kAccountA},
                                {"peerAccount", pw::testing::kAccountB},
                                {"peerDevice", "device-b"},
                                {"sessionId", kSession},
                                {"kind", "direct"},
                                {"iceServers", nlohmann::json::array()}};
  auto begun = begin_from_page(begin);
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  const std::string id = begun["ok"]["id"];
  EXPECT_EQ(id.size(), 32u);
  const auto& offer = begun["ok"]["description"];

  pw::BeginRequest answering;
  answering.window = "main";
  answering.account_id = std::string(pw::testing::kAccountB);
  answering.peer_account = std::string(pw::testing::kAccountA);
  answering.peer_device = "device-a";
  answering.session_id = kSession;
  answering.offer = pw::Description{offer["sdp"], offer["fingerprint"], offer["signature"]};
  answering.events = [&harness](const nlohmann::ordered_json& event) {
    harness.record(event);
    return true;
  };
  auto answer = pw::begin_direct_link(harness.environment, answering);
  ASSERT_TRUE(answer) << answer.error();

  const nlohmann::json answer_json = {{"sdp", answer->description.sdp},
                                      {"fingerprint", answer->description.fingerprint},
                                      {"signature", answer->description.signature}};
  auto applied = invoke("peerweave_direct_apply", {{"id", id}, {"answer", answer_json}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_TRUE(applied["ok"].is_null());
  // A second answer is refused; the link goes on.
  applied = invoke("peerweave_direct_apply", {{"id", id}, {"answer", answer_json}});
  EXPECT_EQ(applied["error"], "Peerweave direct connection unavailable");

  // Each side's batch goes to the other, the page's through its command.
  if (auto batch = harness.wait("candidates", 10s)) {
    auto given = invoke("peerweave_direct_candidates", {{"id", id}, {"batch", (*batch)["batch"]}});
    ASSERT_TRUE(given.contains("ok")) << given.dump();
  }
  if (auto batch = wait_page_event("candidates")) {
    EXPECT_TRUE(pw::apply_direct_candidates(harness.environment, "main", answer->id, batch_of(*batch)));
  }

  auto ready = wait_page_event("ready");
  ASSERT_TRUE(ready) << nlohmann::json(page_events()).dump();
  EXPECT_EQ((*ready)["id"], id);
  EXPECT_EQ((*ready)["remoteFingerprint"], answer->description.fingerprint);
  ASSERT_TRUE(harness.wait("ready"));

  // The harness writes; the page's channel hears "packet" after "ready".
  const auto incoming = payload(16'381, 0);
  ASSERT_TRUE(pw::send_direct_payload(harness.environment, "main", answer->id, incoming));
  auto packet = wait_page_event("packet");
  ASSERT_TRUE(packet);
  EXPECT_EQ((*packet)["bytes"].get<std::vector<std::uint8_t>>(), incoming);
  auto events = page_events();
  const auto first_ready = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "ready"; });
  const auto first_packet =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "packet"; });
  EXPECT_LT(first_ready - events.begin(), first_packet - events.begin());

  // The page writes.
  const auto outgoing = payload(300, 1);
  auto sent = invoke("peerweave_direct_send", {{"id", id}, {"bytes", outgoing}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  auto heard = harness.wait("packet");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["bytes"].get<std::vector<std::uint8_t>>(), outgoing);

  // The page signs a proof for its own endpoint of this link.
  const nlohmann::json proof = {{"account", pw::testing::kAccountA},
                                {"device_id", "device-a"},
                                {"recipient", pw::testing::kAccountB},
                                {"recipient_device", "device-b"},
                                {"route", "direct"},
                                {"fingerprint", (*ready)["localFingerprint"]},
                                {"protocol", "vorn/peerweave/1"},
                                {"version", 1},
                                {"challenge", std::string(64, 'c')},
                                {"session_id", kSession}};
  auto signed_proof = invoke("peerweave_direct_sign", {{"id", id}, {"proof", proof}});
  ASSERT_TRUE(signed_proof.contains("ok")) << signed_proof.dump();
  const pw::LinkIdentity identity{std::string(pw::testing::kAccountA), "device-a", std::string(pw::testing::kAccountB),
                                  "device-b", kSession, pw::Route::direct};
  EXPECT_EQ(signed_proof["ok"], *pw::sign_endpoint_proof(identity, pw::testing::key_from(kPageSeed),
                                                         (*ready)["localFingerprint"].get<std::string>(), proof));

  // Another window may neither write nor close; the main page closes.
  EXPECT_EQ(invoke("peerweave_direct_send", {{"id", id}, {"bytes", {1}}}, "chat-popout-1")["error"],
            "Peerweave direct connection unavailable");
  EXPECT_EQ(invoke("peerweave_direct_close", {{"id", id}}, "chat-popout-1")["error"],
            "Peerweave direct connection unavailable");
  auto closed = invoke("peerweave_direct_close", {{"id", id}});
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  ASSERT_TRUE(wait_page_event("closed"));
  ASSERT_TRUE(harness.wait("closed"));
  std::this_thread::sleep_for(500ms);
  events = page_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "closed"; }), 1);
  EXPECT_EQ(harness.count("closed"), 1u);
  EXPECT_EQ(invoke("peerweave_direct_send", {{"id", id}, {"bytes", {1}}})["error"],
            "Peerweave direct connection unavailable");
}

TEST_F(LinkBridge, MalformedArgumentsAreTheBridgesArgumentErrors) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"peerweave_direct_send", {{"id", "x"}, {"bytes", {1, 256}}}, "bytes"},
      {"peerweave_direct_send", {{"id", "x"}, {"bytes", {1, -1}}}, "bytes"},
      {"peerweave_direct_send", {{"id", "x"}, {"bytes", "AQI="}}, "bytes"},
      {"peerweave_direct_sign", {{"id", "x"}, {"proof", {1, 2}}}, "proof"},
      {"peerweave_direct_apply", {{"id", "x"}, {"answer", {{"sdp", 1}}}}, "answer"},
      {"peerweave_direct_candidates", {{"id", "x"}, {"batch", {{"signature", "00"}}}}, "batch"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command, c.args);
    ASSERT_TRUE(answer.contains("error")) << c.command << " " << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid args `" + std::string(c.key) +
                                                               "` for command `" + c.command + "`"))
        << answer.dump();
  }
  auto begun = begin_from_page({{"accountId", pw::testing::kAccountA},
                                {"peerAccount", pw::testing::kAccountB},
                                {"peerDevice", "device-b"},
                                {"sessionId", kSession},
                                {"kind", "carrier-pigeon"},
                                {"iceServers", nlohmann::json::array()}});
  EXPECT_TRUE(begun["error"].get<std::string>().starts_with("invalid args `kind` for command `peerweave_direct_begin`"))
      << begun.dump();
  // An uppercase session id is a bad signal, not an argument error.
  begun = begin_from_page({{"accountId", pw::testing::kAccountA},
                           {"peerAccount", pw::testing::kAccountB},
                           {"peerDevice", "device-b"},
                           {"sessionId", std::string(64, 'D')},
                           {"kind", "direct"},
                           {"iceServers", nlohmann::json::array()}});
  EXPECT_EQ(begun["error"], "Invalid Peerweave direct signal");
  // Closing an unknown id from the main page is no error.
  EXPECT_TRUE(invoke("peerweave_direct_close", {{"id", "unknown"}})["ok"].is_null());
}

} // namespace
} // namespace vorn
