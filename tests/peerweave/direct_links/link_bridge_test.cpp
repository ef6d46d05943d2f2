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
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "../direct/direct_test_support.h"
#include "page_invoke_fixture.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/endpoint_proof.h"
#include "peerweave/direct_links/commands.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/account/keychain.h"
#include "peerweave/direct_links/link_task.h"
#include "memory_keychain.h"

namespace vorn {
namespace {

namespace pw = peerweave;
using namespace std::chrono_literals;

// Seed of the harness device's endpoint key. SetUp puts the public key of this seed into the
// page's policy and Harness signs with the same key, so both must keep using this constant.
constexpr int kHarnessSeed = 2;
const std::string kSession(64, 'd');

using vorn::testing::MemoryKeychain;

// Builds a policy that admits one peer device by its endpoint key in hex. Harness and SetUp call
// it with the accounts swapped, so the page and the harness admit each other.
pw::DirectConfigureRequest policy(std::string_view account, std::string device, std::string_view peer_account,
                                  std::string peer_device, std::string peer_endpoint) {
  return {"main", std::string(account), std::move(device), pw::Mode::fallback,
          {{std::string(peer_account), std::move(peer_device), std::move(peer_endpoint)}},
          {}};
}

// The harness device: the page's peer, driven here through the link operations.
struct Harness {
  // `page_endpoint`: what the page's endpoint command answered.
  explicit Harness(const std::string& page_endpoint) : layer({}), kit(std::make_shared<pw::DirectLinkKit>()) {
    // The policy names the page's endpoint key, so a Harness has to be built after page_endpoint
    // has answered; a later rotation would leave it with the old key. EXPECT stands here because
    // gtest's ASSERT cannot be used in a constructor.
    EXPECT_TRUE(layer.configure(policy(pw::testing::kAccountB, "device-b", pw::testing::kAccountA, "device-a",
                                       page_endpoint)));
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = kit.get();
    environment.endpoint_key = [](std::string_view, std::string_view) -> pw::SignalResult<pw::SigningKey> {
      return pw::testing::key_from(kHarnessSeed);
    };
  }
  // The links are reset and the kit released while runtime, mutex and events still exist, since
  // closing links may report through record.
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
  // Checks the events recorded so far before it sleeps, so an early one isn't missed. The loop has
  // no break: with several events of the type the last one recorded is returned, unlike
  // wait_page_event, which gives the first. An empty result means the limit passed.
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

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  pw::DirectLayerState layer;
  std::shared_ptr<pw::DirectLinkKit> kit;
  pw::LinkEnvironment environment;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> events;
};

// The page host, the direct layer, the kit and the endpoint key are shared by the tests of the
// suite, so what one test leaves behind meets the next. Tests therefore read the endpoint afresh,
// rely on SetUp to restore the policy and compare the call media counter by difference.
class LinkBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    // Both statics must be set before start_page_host, since register_bodies reads them to fill
    // the command dependencies.
    page_layer_ = new pw::DirectLayerState({});
    page_kit_ = new std::shared_ptr<pw::DirectLinkKit>(std::make_shared<pw::DirectLinkKit>());
    testing::PageHostSetup setup;
    // The second window exists for the refusals: commands sent from it on the main window's link
    // must fail.
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data) {
      PeerweaveDirectLinkCommandDeps deps;
      deps.runtime = &runtime;
      deps.layer = page_layer_;
      deps.peers = *page_kit_;
      // The account secret "direct-endpoint" in the store, as the host keeps it.
      std::filesystem::create_directories(data);
      deps.app_data_dir = [data] { return core::DirResult(data); };
      // The keychain is made at registration rather than per test, so the endpoint key survives
      // from one test to the next until a rotation replaces it.
      deps.keychain = std::make_shared<MemoryKeychain>();
      deps.close_all_call_media = [] { ++call_media_closes_; };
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

  // The page's policy admits the harness device.
  void SetUp() override {
    // Done before each test and not once per suite, because a rotation drops the layer's policy
    // and no link could begin after it.
    ASSERT_TRUE(page_layer_->configure(
        policy(pw::testing::kAccountA, "device-a", pw::testing::kAccountB, "device-b",
               core::to_lower_hex(pw::testing::key_from(kHarnessSeed).public_key()))));
  }

  // Asks for the account's endpoint key; rotate replaces the key, closes the account's links and
  // drops the policy. On an error the expectation fails and the empty string returned trips the
  // caller's length or hex check.
  static std::string page_endpoint(bool rotate = false) {
    auto answer = invoke("peerweave_direct_endpoint", {{"accountId", pw::testing::kAccountA}, {"rotate", rotate}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", std::string());
  }

  static void TearDownTestSuite() {
    page_layer_->reset_account_links(std::nullopt);
    (*page_kit_)->release();
    remove_page_host_files();
  }

  // Begin from the main page with a fresh channel that records its events in window.__links.
  static nlohmann::json begin_from_page(const nlohmann::json& args) {
    // The script gives window.__links a fresh array, then adds the channel to the arguments inside
    // the page, because a Channel object cannot be written as JSON from here. The arrow function
    // looks up window.__links at each message, so a late event of an older link lands in the new
    // array; compare ids where that matters. A rejected invoke is caught and returned as an error
    // member, so callers can test for ok.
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
    // 600 tries with 50 ms between them give about 30 seconds plus the time of the page calls.
    // Each try reads the whole list again, so the first event of the type is returned, even one
    // that came before the call.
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
  static inline std::atomic<int> call_media_closes_{0};
};

std::vector<std::uint8_t> payload(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  // The pattern makes shifted bytes visible: index 1 holds 10, index 36 holds 255 and index 37
  // wraps to 6 (262 - 256). Index 0 is overwritten by the caller's value below, so length must be
  // at least 1.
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

// The page offers and the harness answers. The order is fixed: the harness needs the page's
// endpoint key, its answer needs the page's offer, and payloads are sent after both sides report
// ready.
TEST_F(LinkBridge, ThePageOpensALinkSendsSignsAndCloses) {
  const auto endpoint = page_endpoint();
  // 64 hex characters are the 32 bytes of the public key; a failed call returned an empty string
  // and stops here, before a policy is built from it.
  ASSERT_EQ(endpoint.size(), 64u);
  Harness harness(endpoint);
  const nlohmann::json begin = {{"accountId", pw::testing::kAccountA},
                                {"peerAccount", pw::testing::kAccountB},
                                {"peerDevice", "device-b"},
                                {"sessionId", kSession},
                                {"kind", "direct"},
                                {"iceServers", nlohmann::json::array()}};
  auto begun = begin_from_page(begin);
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  // This id names the link on the page's side. The harness has its own, answer->id, for the same
  // link, and each side's operations take the id it was given.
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
  answering.events = [&harness](const std::string& text) {
    const auto event = nlohmann::ordered_json::parse(text);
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
  // An empty batch (the description carried every candidate) is refused, as by any receiver.
  if (auto batch = harness.wait("candidates", 10s)) {
    auto given = invoke("peerweave_direct_candidates", {{"id", id}, {"batch", (*batch)["batch"]}});
    if ((*batch)["batch"]["candidates"].empty()) {
      EXPECT_EQ(given["error"], "Invalid Peerweave direct signal") << given.dump();
    } else {
      ASSERT_TRUE(given.contains("ok")) << given.dump();
    }
  }
  if (auto batch = wait_page_event("candidates")) {
    auto applied = pw::apply_direct_candidates(harness.environment, "main", answer->id, batch_of(*batch));
    EXPECT_EQ(applied.has_value(), !(*batch)["batch"]["candidates"].empty());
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
  // Read again after the packet came, so both events are in the list and neither search below can
  // stop at events.end().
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
  // Rebuilds the signed message on this side, so the check doesn't depend on text returned by the
  // page. Accounts, devices, session and route must repeat the values in the proof.
  const pw::LinkIdentity identity{std::string(pw::testing::kAccountA), "device-a", std::string(pw::testing::kAccountB),
                                  "device-b", kSession, pw::Route::direct};
  const auto message =
      pw::endpoint_proof_message(identity, (*ready)["localFingerprint"].get<std::string>(), proof);
  ASSERT_TRUE(message);
  const std::string signature_hex = signed_proof["ok"];
  // 128 hex characters are the 64 bytes of a detached signature; the check guards the two substr
  // calls below.
  ASSERT_TRUE(pw::is_lower_hex(signature_hex, 128));
  // bytes32 decodes 32 bytes at a time, so the signature is taken in halves: characters 0 to 63
  // become bytes 0 to 31, characters 64 to 127 bytes 32 to 63.
  const auto signature = pw::testing::bytes32(signature_hex.substr(0, 64));
  const auto signature_tail = pw::testing::bytes32(signature_hex.substr(64));
  std::array<std::uint8_t, 64> signature_bytes{};
  std::copy(signature.begin(), signature.end(), signature_bytes.begin());
  std::copy(signature_tail.begin(), signature_tail.end(), signature_bytes.begin() + 32);
  const auto key = pw::testing::bytes32(endpoint);
  // Returns 0 for a valid signature. The key is the one the endpoint command gave before the link
  // began, so a match shows that the proof was signed with the account's endpoint key.
  EXPECT_EQ(crypto_sign_verify_detached(signature_bytes.data(), reinterpret_cast<const unsigned char*>(message.value().data()),
                                        message.value().size(), key.data()),
            0);

  // Another window may neither write nor close; the main page closes.
  EXPECT_EQ(invoke("peerweave_direct_send", {{"id", id}, {"bytes", {1}}}, "chat-popout-1")["error"],
            "Peerweave direct connection unavailable");
  EXPECT_EQ(invoke("peerweave_direct_close", {{"id", id}}, "chat-popout-1")["error"],
            "Peerweave direct connection unavailable");
  auto closed = invoke("peerweave_direct_close", {{"id", id}});
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  ASSERT_TRUE(wait_page_event("closed"));
  ASSERT_TRUE(harness.wait("closed"));
  // Gives a second closed event time to arrive, since the counts below could otherwise pass before
  // a duplicate showed up.
  std::this_thread::sleep_for(500ms);
  events = page_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "closed"; }), 1);
  EXPECT_EQ(harness.count("closed"), 1u);
  EXPECT_EQ(invoke("peerweave_direct_send", {{"id", id}, {"bytes", {1}}})["error"],
            "Peerweave direct connection unavailable");
}

// The arguments are decoded before the link is looked up: no link has the id x, yet the error
// names the bad argument and not a missing connection.
TEST_F(LinkBridge, MalformedArgumentsAreTheBridgesArgumentErrors) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // For bytes, 256 and -1 lie just outside 0 to 255, and a string is refused in place of an array.
  // The others give an array for an object, a number for sdp, and a batch without candidates.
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
  // This command goes through begin_from_page and not invoke because it takes a channel made in
  // the page.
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
  // A mirror scope that gives a member twice is refused as its strict reader
  // refuses it, though the JSON library would keep the later value.
  const std::string payload =
      R"({"accountId":")" + std::string(pw::testing::kAccountA) + R"(","peerAccount":")" + std::string(64, 'd') +
      R"(","peerDevice":"device-b","sessionId":")" + std::string(kSession) +
      R"(","kind":"direct","iceServers":[],"events":{},"mirror":{"room":")" + std::string(32, 'a') +
      R"(","generation":")" + std::string(32, 'b') + R"(","localPosting":")" + std::string(64, 'c') +
      R"(","peerPosting":")" + std::string(64, 'd') + R"(","room":")" + std::string(32, 'e') + R"("}})";
  // The payload is written by hand because a json object holds one value per key and would lose
  // the second room. Wrapping the text in nlohmann::json makes a string value that dump merely
  // quotes, so both room members stay in the request.
  EXPECT_EQ(testing::post_raw_invoke(
                page(), nlohmann::json(R"({"cmd":"peerweave_direct_begin","payload":)" + payload + "}").dump()),
            (nlohmann::json{{"error", "invalid args `mirror` for command `peerweave_direct_begin`: duplicate field `room`"}}));
  // Closing an unknown id from the main page is no error.
  EXPECT_TRUE(invoke("peerweave_direct_close", {{"id", "unknown"}})["ok"].is_null());
}

TEST_F(LinkBridge, TheEndpointStaysUntilRotatedAndARotationClosesLinksAndCallMedia) {
  const auto first = page_endpoint();
  EXPECT_EQ(page_endpoint(), first);
  EXPECT_TRUE(pw::is_lower_hex(first, 64));
  EXPECT_EQ(invoke("peerweave_direct_endpoint", {{"accountId", pw::testing::kAccountA}}, "chat-popout-1")["error"],
            "Peerweave direct connection unavailable");
  std::string upper(pw::testing::kAccountB);
  // The cast matters because toupper is undefined for negative char values. The upper-case form of
  // a valid account id must be refused, not folded to lower case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(invoke("peerweave_direct_endpoint", {{"accountId", upper}})["error"], "Invalid account id");

  // An open link of the account, then a rotation.
  auto begun = begin_from_page({{"accountId", pw::testing::kAccountA},
                                {"peerAccount", pw::testing::kAccountB},
                                {"peerDevice", "device-b"},
                                {"sessionId", std::string(64, 'f')},
                                {"kind", "direct"},
                                {"iceServers", nlohmann::json::array()}});
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  // Taken just before the rotation, because the counter runs on over the suite; the difference
  // must be exactly 1.
  const auto closes = call_media_closes_.load();
  const auto rotated = page_endpoint(true);
  EXPECT_EQ(rotated.size(), 64u);
  EXPECT_NE(rotated, first);
  EXPECT_EQ(page_endpoint(), rotated);
  EXPECT_EQ(call_media_closes_.load(), closes + 1);
  auto closed = wait_page_event("closed");
  ASSERT_TRUE(closed);
  // The id is compared because a late closed event from an older link could be in the same list.
  EXPECT_EQ((*closed)["id"], begun["ok"]["id"]);
  EXPECT_EQ(page_layer_->link_count(), 0u);
  // The policy went with the old key: nothing can be begun before the next configure.
  begun = begin_from_page({{"accountId", pw::testing::kAccountA},
                           {"peerAccount", pw::testing::kAccountB},
                           {"peerDevice", "device-b"},
                           {"sessionId", std::string(64, '9')},
                           {"kind", "direct"},
                           {"iceServers", nlohmann::json::array()}});
  // The arguments have the same form as those accepted above, so the refusal comes from the
  // dropped policy. SetUp installs one again before the next test.
  EXPECT_EQ(begun["error"], "Peerweave direct connection unavailable");
}

} // namespace
} // namespace vorn
