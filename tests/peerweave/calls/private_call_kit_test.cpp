// Private calls between two devices in one process, each with its own
// registry, loopback-only kit peer connections and stand-in Tor layer (an
// installed runtime naming the peer, plain loopback TCP in place of onion
// streams, our raw-key TLS and keyed handshake on it): the offerer's marker
// says "active", the answerer's "passive" and registers its receiver,
// admitting them dials the private call stream, both report "connected", a
// tone crosses the frame cryptors and statistics say route "private".
// Ending the answerer's Tor runtime ends its call and the forwarding.
//
// The marker rules: what is marker-shaped, and what a received marker must be.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>

#include "direct_test_support.h"
#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/calls/private_signals/private_signals.h"
#include "peerweave/direct/direct_layer.h"
#include "private_call_support.h"

namespace vorn::peerweave::testing {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;

const std::string kCallId = "00112233445566778899aabbccddeeff";
const std::string kMediaKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Device {
  Device(core::Runtime& runtime, core::Clock& clock, std::string account, std::string device)
      : tor(runtime.executor(), clock, std::move(account), std::move(device)), layer({}) {
    KitCallMediaOptions options;
    options.microphone = microphone;
    options.play_remote = [this](mb::MediaTrack track) {
      listener = std::thread([this, track = std::move(track)] {
        mb::NativeAudioStream stream(track, 48000, 1, 50);
        while (!stop) {
          auto frame = stream.next_frame(100ms);
          if (!frame) continue;
          std::lock_guard lock(mutex);
          received.insert(received.end(), frame->data.begin(), frame->data.end());
        }
      });
    };
    kit = std::make_unique<KitCallMediaKit>(std::move(options));
    env.registry = &registry;
    env.layer = &layer;
    env.clock = &clock;
    env.runtime = &runtime;
    env.kit = kit.get();
    env.tor = tor.layer.get();
    env.private_transport = tor.transport;
  }
  ~Device() {
    stop = true;
    if (listener.joinable()) listener.join();
  }

  CallBeginRequest request(const Device& peer, std::optional<Description> offer) {
    CallBeginRequest r;
    r.window = "main";
    r.account_id = tor.account;
    r.peer_account = peer.tor.account;
    r.peer_device = peer.tor.device;
    r.call_id = kCallId;
    r.private_route = true;
    r.media_key = kMediaKey;
    r.offer = std::move(offer);
    r.events = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      events.push_back(nlohmann::json::parse(text));
      return true;
    };
    return r;
  }
  std::vector<nlohmann::json> of_type(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::string last_state() {
    auto states = of_type("state");
    return states.empty() ? std::string() : states.back()["state"].get<std::string>();
  }
  std::vector<std::int16_t> last_second() {
    std::lock_guard lock(mutex);
    if (received.size() < 48000) return {};
    return {received.end() - 48000, received.end()};
  }

  StandInTor tor;
  DirectLayerState layer;
  CallMediaRegistry registry;
  std::shared_ptr<mb::NativeAudioSource> microphone =
      std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 1, 100);
  std::unique_ptr<KitCallMediaKit> kit;
  CallMediaEnv env;
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  std::vector<std::int16_t> received;
  std::atomic<bool> stop{false};
  std::thread listener;
};

template <typename T>
T run(core::Runtime& runtime, boost::asio::awaitable<T> operation) {
  auto task = runtime.spawn(std::move(operation));
  auto result = task.wait_for(60s);
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Energy, and about 880 zero crossings a second at 440 Hz.
bool is_tone(const std::vector<std::int16_t>& second) {
  if (second.empty()) return false;
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < second.size(); ++i) {
    energy += static_cast<double>(second[i]) * second[i];
    if ((second[i - 1] < 0) != (second[i] < 0)) ++crossings;
  }
  return std::sqrt(energy / second.size()) > 1000.0 && std::abs(crossings - 880) < 120;
}

TEST(PrivateCallKit, TwoDevicesConnectThroughTheirMarkersAndATonePasses) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto a = std::make_unique<Device>(runtime, clock, std::string(kAccountA), "device-a");
  auto b = std::make_unique<Device>(runtime, clock, std::string(kAccountB), "device-b");
  a->tor.install(b->tor);
  b->tor.install(a->tor);
  a->tor.serve();
  b->tor.serve();

  std::atomic<bool> sending{true};
  std::thread tone([&] {
    std::vector<std::int16_t> frame(480);
    std::size_t n = 0;
    while (sending) {
      for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (n++) / 48000.0));
      if (!a->microphone->capture_frame(frame, 1)) break;
    }
  });

  auto offered = run(runtime, call_media_begin(a->env, a->request(*b, std::nullopt)));
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->description.sdp.find("a=candidate"), std::string::npos);
  auto answered = run(runtime, call_media_begin(b->env, b->request(*a, offered->description)));
  ASSERT_TRUE(answered) << answered.error();
  auto applied = run(runtime, call_media_apply(a->env, "main", a->tor.account, offered->id, std::nullopt,
                                               answered->description));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(a->registry.find(offered->id, std::nullopt)->identity.session_id,
            b->registry.find(answered->id, std::nullopt)->identity.session_id);

  // One marker each, as the page carries them.
  ASSERT_TRUE(wait_until([&] { return !a->of_type("candidates").empty() && !b->of_type("candidates").empty(); }, 10s));
  const auto a_marker = a->of_type("candidates").front();
  const auto b_marker = b->of_type("candidates").front();
  EXPECT_EQ(a_marker["routeClass"], "private");
  EXPECT_EQ(b_marker["routeClass"], "private");
  const std::regex active("candidate:1 1 tcp [0-9]+ 127\\.0\\.0\\.1 9 typ host tcptype active");
  const std::regex passive("candidate:1 1 tcp [0-9]+ 127\\.0\\.0\\.1 9 typ host tcptype passive");
  EXPECT_TRUE(std::regex_match(a_marker["batch"]["candidates"][0]["sdp"].get<std::string>(), active));
  EXPECT_TRUE(std::regex_match(b_marker["batch"]["candidates"][0]["sdp"].get<std::string>(), passive));
  auto b_session = b->registry.find(answered->id, std::nullopt);
  EXPECT_TRUE(b_session->private_media->has_registration());

  auto a_batch = core::json_bind<CandidateBatch>(a_marker["batch"]);
  auto b_batch = core::json_bind<CandidateBatch>(b_marker["batch"]);
  ASSERT_TRUE(a_batch && b_batch);
  auto at_b = run(runtime, call_media_candidates(b->env, "main", b->tor.account, answered->id, *a_batch, "private"));
  EXPECT_TRUE(at_b) << at_b.error();
  auto at_a = run(runtime, call_media_candidates(a->env, "main", a->tor.account, offered->id, *b_batch, "private"));
  ASSERT_TRUE(at_a) << at_a.error();
  // One admission per session; a direct batch has no place on a private call.
  auto again = run(runtime, call_media_candidates(a->env, "main", a->tor.account, offered->id, *b_batch, "private"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kCallMediaUnavailable);
  auto direct = run(runtime, call_media_candidates(a->env, "main", a->tor.account, offered->id, *b_batch, "direct"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), kCallMediaUnavailable);

  ASSERT_TRUE(wait_until([&] { return a->last_state() == "connected" && b->last_state() == "connected"; }, 30s))
      << a->last_state() << " " << b->last_state();
  EXPECT_TRUE(wait_until([&] { return is_tone(b->last_second()); }, 15s));
  ASSERT_TRUE(wait_until([&] { return !a->of_type("stats").empty(); }, 5s));
  EXPECT_EQ(a->of_type("stats").back()["route"], "private");

  // B's Tor runtime ends: B's call is closed, A's loses its path.
  b->tor.runtime->close();
  EXPECT_TRUE(wait_until([&] { return b->last_state() == "closed"; }, 10s)) << b->last_state();
  EXPECT_TRUE(wait_until([&] {
    const auto state = a->last_state();
    return state == "disconnected" || state == "failed" || state == "closed";
  }, 45s)) << a->last_state();

  sending = false;
  a->microphone->clear_buffer();
  tone.join();
  close_call_media(a->env, offered->id);
  close_call_media(b->env, answered->id);
  EXPECT_EQ(a->last_state(), "closed");
  runtime.shutdown();
}

TEST(PrivateMarkers, OnlyLoopbackTcpLinesOfTheTemplateAreMarkerShaped) {
  const struct {
    std::string line;
    bool shaped;
    std::uint16_t port;
    bool passive;
  } cases[] = {
      {"candidate:1 1 tcp 1518280447 127.0.0.1 50000 typ host tcptype passive", true, 50000, true},
      {"candidate:77 1 TCP 1518280447 127.0.0.1 9 typ host tcptype active generation 0", true, 9, false},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype so", false, 0, false},
      {"candidate:1 1 udp 1518280447 127.0.0.1 9 typ host tcptype active", false, 0, false},
      {"candidate:1 2 tcp 1518280447 127.0.0.1 9 typ host tcptype active", false, 0, false},
      {"candidate:1 1 tcp 1518280447 127.0.0.2 9 typ host tcptype active", false, 0, false},
      {"candidate:1 1 tcp 4294967296 127.0.0.1 9 typ host tcptype active", false, 0, false},
      {"candidate:1 1 tcp 1 127.0.0.1 65536 typ host tcptype active", false, 0, false},
      {"candidate:1 1 tcp +1 127.0.0.1 9 typ host tcptype active", false, 0, false},
      {"candidate: 1 tcp 1 127.0.0.1 9 typ host tcptype active", false, 0, false},
      {"candidate:1 1 tcp 1 127.0.0.1 9 typ srflx tcptype active", false, 0, false},
      {"candidate:1 1 tcp 1 127.0.0.1 9 typ host", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto marker = parse_private_marker(c.line);
    ASSERT_EQ(marker.has_value(), c.shaped) << c.line;
    if (!marker) continue;
    EXPECT_EQ(marker->port, c.port) << c.line;
    EXPECT_EQ(marker->passive, c.passive) << c.line;
    EXPECT_EQ(marker->priority, 1518280447U);
  }
  EXPECT_EQ(private_marker_text(7, 9, false), "candidate:1 1 tcp 7 127.0.0.1 9 typ host tcptype active");
  EXPECT_TRUE(is_direct_candidate("candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host"));
  EXPECT_FALSE(is_direct_candidate("candidate:1 1 udp 2122260223 abcd.local 50000 typ host"));
  EXPECT_FALSE(is_direct_candidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"));
}

TEST(PrivateMarkers, AReceivedMarkerIsSignedCanonicalOnPortNineAndOfTheOtherRole) {
  const auto peer_seed = random_device_seed();
  const auto peer_key = ed25519_public_key(peer_seed);
  const CallLaneIdentity ours{std::string(kAccountA), "device-a", std::string(kAccountB), "device-b",
                              std::string(64, 'a'), Route::direct};
  const CallLaneIdentity theirs{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a",
                                std::string(64, 'a'), Route::direct};
  // This side answered: its ICE listens, the peer's marker must say "active".
  PrivateCallMedia media(ours, nullptr, PrivateStreamRecord{}, true, false);
  const std::string canonical = "candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active";
  const std::string unavailable(kPrivateCallMediaUnavailable);
  const std::string invalid(kInvalidDirectSignal);
  const struct {
    std::string name;
    std::vector<Candidate> candidates;
    bool peer_signs;
    std::string error;
  } cases[] = {
      {"canonical", {{canonical, "0", 0}}, true, ""},
      {"trailing generation", {{canonical + " generation 0", "0", 0}}, true, unavailable},
      {"the receiver's own role", {{"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype passive", "0", 0}},
       true, unavailable},
      {"port 10", {{"candidate:1 1 tcp 1518280447 127.0.0.1 10 typ host tcptype active", "0", 0}}, true, unavailable},
      {"upper-case TCP", {{"candidate:1 1 TCP 1518280447 127.0.0.1 9 typ host tcptype active", "0", 0}}, true,
       unavailable},
      {"another foundation", {{"candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "0", 0}}, true,
       unavailable},
      {"line index 1", {{canonical, "0", 1}}, true, unavailable},
      {"line index 8", {{canonical, "0", 8}}, true, invalid},
      {"33-byte mid", {{canonical, std::string(33, 'm'), 0}}, true, invalid},
      {"two candidates", {{canonical, "0", 0}, {canonical, "1", 0}}, true, invalid},
      {"none", {}, true, invalid},
      {"signed by another key", {{canonical, "0", 0}}, false, invalid},
  };
  for (const auto& c : cases) {
    CandidateBatch batch{c.candidates, std::string(128, '0')};
    const auto signer = SigningKey::from_seed(c.peer_signs ? peer_seed : random_device_seed());
    if (c.candidates.size() == 1) {
      auto signed_batch = sign_private_call_marker(theirs, signer, c.candidates[0]);
      if (signed_batch) batch = std::move(signed_batch).value();
    }
    const auto admitted = admit_private_marker(media, peer_key, batch);
    if (c.error.empty()) {
      ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
      EXPECT_FALSE(admitted.value().peer_passive);
      EXPECT_EQ(admitted.value().priority, 1518280447U);
    } else {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error(), c.error) << c.name;
    }
  }
}

} // namespace
} // namespace vorn::peerweave::testing
