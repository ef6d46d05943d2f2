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

#include <algorithm>
#include <regex>

#include <vorn/core/hex.h>

#include "call_device.h"
#include "direct_test_support.h"
#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/calls/private_signals/private_signals.h"
#include "peerweave/direct/direct_layer.h"
#include "private_call_support.h"
#include "process_figures.h"

namespace vorn::peerweave::testing {
namespace {

using namespace std::chrono_literals;

// A device with its stand-in Tor layer.
struct Device {
  Device(core::Runtime& runtime, core::Clock& clock, std::string account, std::string device)
      : tor(runtime.executor(), clock, account, std::move(device)),
        call(runtime, clock, std::move(account), tor.layer.get(), tor.transport) {}
  StandInTor tor;
  CallDevice call;
};

// A (device-a) and B (device-b), each naming the other, both services up.
std::pair<std::unique_ptr<Device>, std::unique_ptr<Device>> two_devices(core::Runtime& runtime, core::Clock& clock) {
  auto a = std::make_unique<Device>(runtime, clock, std::string(kAccountA), "device-a");
  auto b = std::make_unique<Device>(runtime, clock, std::string(kAccountB), "device-b");
  a->tor.install(b->tor);
  b->tor.install(a->tor);
  a->tor.serve();
  b->tor.serve();
  return {std::move(a), std::move(b)};
}

TEST(PrivateCallKit, TwoDevicesConnectThroughTheirMarkersAndATonePasses) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto [a, b] = two_devices(runtime, clock);
  a->call.start_tone();

  auto begun = begin_private_call(runtime, a->call, "device-a", b->call, "device-b");
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->a_marker["routeClass"], "private");
  EXPECT_EQ(begun->b_marker["routeClass"], "private");
  const std::regex active("candidate:1 1 tcp [0-9]+ 127\\.0\\.0\\.1 9 typ host tcptype active");
  const std::regex passive("candidate:1 1 tcp [0-9]+ 127\\.0\\.0\\.1 9 typ host tcptype passive");
  EXPECT_TRUE(std::regex_match(begun->a_marker["batch"]["candidates"][0]["sdp"].get<std::string>(), active));
  EXPECT_TRUE(std::regex_match(begun->b_marker["batch"]["candidates"][0]["sdp"].get<std::string>(), passive));
  EXPECT_TRUE(b->call.registry.find(begun->b_id, std::nullopt)->private_media->has_registration());

  auto a_batch = core::json_bind<CandidateBatch>(begun->a_marker["batch"]);
  auto b_batch = core::json_bind<CandidateBatch>(begun->b_marker["batch"]);
  ASSERT_TRUE(a_batch && b_batch);
  const auto apply = [&](Device& to, const std::string& id, const CandidateBatch& batch,
                         std::optional<std::string> route_class) {
    return run_call(runtime, call_media_candidates(to.call.env, "main", to.call.account, id, batch, route_class));
  };
  auto at_b = apply(*b, begun->b_id, *a_batch, std::nullopt);
  EXPECT_TRUE(at_b) << at_b.error();
  auto at_a = apply(*a, begun->a_id, *b_batch, "private");
  ASSERT_TRUE(at_a) << at_a.error();
  // One admission per session; a direct batch has no place on a private call.
  for (const auto& route_class : {std::string("private"), std::string("direct")}) {
    auto again = apply(*a, begun->a_id, *b_batch, route_class);
    ASSERT_FALSE(again) << route_class;
    EXPECT_EQ(again.error(), kCallMediaUnavailable) << route_class;
  }

  ASSERT_TRUE(wait_until(
      [&] { return a->call.last_state() == "connected" && b->call.last_state() == "connected"; }, 30s))
      << a->call.last_state() << " " << b->call.last_state();
  EXPECT_TRUE(wait_until([&] { return is_tone(b->call.last_second()); }, 30s));
  ASSERT_TRUE(wait_until([&] { return !a->call.of_type("stats").empty(); }, 5s));
  EXPECT_EQ(a->call.of_type("stats").back()["route"], "private");

  // B's Tor runtime ends: B's call is closed, A's loses its path.
  b->tor.runtime->close();
  EXPECT_TRUE(wait_until([&] { return b->call.last_state() == "closed"; }, 20s)) << b->call.last_state();
  EXPECT_TRUE(wait_until([&] {
    const auto state = a->call.last_state();
    return state == "disconnected" || state == "failed" || state == "closed";
  }, 45s)) << a->call.last_state();

  a->call.stop_tone();
  close_call_media(a->call.env, begun->a_id);
  close_call_media(b->call.env, begun->b_id);
  // Closed once, whether by its own connection task or here.
  const auto closed_count = [&] {
    const auto states = a->call.states();
    return std::count(states.begin(), states.end(), "closed");
  };
  EXPECT_TRUE(wait_until([&] { return closed_count() > 0; }, 5s));
  EXPECT_EQ(closed_count(), 1);
  runtime.shutdown();
}

// Private calls begun and closed again and again (each on isolated
// factories of its own) keep no thread or descriptor per call.
TEST(PrivateCallKit, CallsBegunAndClosedAgainAndAgainLeaveNothingBehind) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto [a, b] = two_devices(runtime, clock);
  // Each call sends a microphone source of its own, as the host's calls do
  // (a source stays with the signalling thread of the first factory that
  // made a track of it).
  const auto new_microphone = [](CallDevice& device) {
    KitCallMediaOptions options;
    options.microphone =
        std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1, 100);
    options.play_remote = [](media_bindings::MediaTrack) {};
    device.kit = std::make_unique<KitCallMediaKit>(std::move(options));
    device.env.kit = device.kit.get();
  };
  const auto cycle = [&] {
    new_microphone(a->call);
    new_microphone(b->call);
    auto begun = begin_private_call(runtime, a->call, "device-a", b->call, "device-b");
    ASSERT_TRUE(begun);
    close_call_media(a->call.env, begun->a_id);
    close_call_media(b->call.env, begun->b_id);
    const auto empty = [](const CallMediaRegistry& registry) {
      const auto slots = registry.snapshot();
      return std::all_of(slots.begin(), slots.end(), [](const auto& slot) { return !slot; });
    };
    ASSERT_TRUE(wait_until([&] { return empty(a->call.registry) && empty(b->call.registry); }, 10s));
  };
  for (int i = 0; i < 3; ++i) cycle();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto threads = vorn::testing::own_thread_count_except("vorn-blocking");
  const auto fds = vorn::testing::own_fd_count();
  for (int i = 0; i < 40; ++i) {
    cycle();
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << i;
  }
  EXPECT_TRUE(wait_until([&] { return vorn::testing::own_thread_count_except("vorn-blocking") <= threads; }, 10s))
      << vorn::testing::own_thread_count_except("vorn-blocking") << " threads, " << threads << " before: "
      << vorn::testing::own_thread_names();
  EXPECT_TRUE(wait_until([&] { return vorn::testing::own_fd_count() <= fds + 2; }, 10s))
      << vorn::testing::own_fd_count() << " descriptors, " << fds << " before";
  runtime.shutdown();
}

// The same call on the hybrid route: it connects over its private route,
// and the page's policy switches the real networking of its isolated
// connection once the direct layer admits the peer.
TEST(PrivateCallKit, AHybridCallConnectsPrivatelyAndItsDirectRouteSwitches) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto [a, b] = two_devices(runtime, clock);
  auto begun = begin_private_call(runtime, a->call, "device-a", b->call, "device-b", CallRoute::hybrid);
  ASSERT_TRUE(begun);
  auto a_batch = core::json_bind<CandidateBatch>(begun->a_marker["batch"]);
  auto b_batch = core::json_bind<CandidateBatch>(begun->b_marker["batch"]);
  ASSERT_TRUE(a_batch && b_batch);
  // A hybrid call names the class of every batch.
  auto unnamed = run_call(runtime, call_media_candidates(b->call.env, "main", b->call.account, begun->b_id, *a_batch,
                                                         std::nullopt));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), kCallMediaUnavailable);
  ASSERT_TRUE(run_call(runtime, call_media_candidates(b->call.env, "main", b->call.account, begun->b_id, *a_batch,
                                                      std::string("private"))));
  ASSERT_TRUE(run_call(runtime, call_media_candidates(a->call.env, "main", a->call.account, begun->a_id, *b_batch,
                                                      std::string("private"))));
  ASSERT_TRUE(wait_until(
      [&] { return a->call.last_state() == "connected" && b->call.last_state() == "connected"; }, 30s))
      << a->call.last_state() << " " << b->call.last_state();

  const auto policy = [&](bool allowed, std::uint32_t revision) {
    return run_call(runtime, call_media_direct_policy(a->call.env, "main", a->call.account, begun->a_id, allowed,
                                                      revision, std::nullopt));
  };
  a->call.env.endpoint_key = [](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
    co_return key_from(1);
  };
  auto session = a->call.registry.find(begun->a_id, std::nullopt);
  EXPECT_EQ(policy(true, 1).error(), kCallMediaUnavailable);  // the direct layer does not know the peer
  DirectConfigureRequest admit{"main", a->call.account, "device-a", Mode::fallback,
                               {{b->call.account, "device-b", core::to_lower_hex(b->tor.key)}}, {}};
  ASSERT_TRUE(a->call.layer.configure(admit));
  auto allowed = policy(true, 2);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_TRUE(session->private_media->direct_consent());
  EXPECT_TRUE(hybrid_direct_state(a->call.env, *session));
  ASSERT_TRUE(policy(false, 3));
  EXPECT_FALSE(session->private_media->direct_consent());
  EXPECT_FALSE(hybrid_direct_state(a->call.env, *session));
  // The private route carried on throughout.
  EXPECT_TRUE(wait_until([&] { return a->call.last_state() == "connected"; }, 10s)) << a->call.last_state();

  close_call_media(a->call.env, begun->a_id);
  close_call_media(b->call.env, begun->b_id);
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
    const auto signer = SigningKey::from_seed(c.peer_signs ? peer_seed : random_device_seed()).value();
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
