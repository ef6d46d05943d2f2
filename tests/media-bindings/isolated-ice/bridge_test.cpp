// Two loopback-only peer connections bridged as the private transport
// bridges them: the test dials the passive side's registered listener, hands
// the active side its own listener as the remote candidate, and copies bytes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "peers.h"
#include "tone_loopback.h"
#include "vorn/core/unique_fd.h"
#include "vorn/media_bindings/frame_cryptor.h"
#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings::testing {
namespace {

Peer loopback_peer() {
  Peer peer;
  peer.factory = NewLoopbackFactory();
  // TCP candidates on, renomination on: as private calls make them.
  auto created = peer.factory->CreateIsolatedPeerConnection(RtcConfiguration{}, 1, true,
                                                            std::make_unique<RecordingObserver>(peer.events));
  EXPECT_TRUE(created.has_value());
  if (created) peer.pc = std::move(created).value();
  return peer;
}

// The calls' lane key provider: shared key, no ratchet window, tolerance -1,
// ring of one, frames discarded while no key is set.
std::shared_ptr<KeyProvider> call_key_provider() {
  auto provider = KeyProvider::create(call_key_provider_options("vorn-peerweave-voice-media-v1"));
  EXPECT_TRUE(provider.has_value());
  std::vector<std::uint8_t> key(32, 0x5a);
  EXPECT_TRUE((*provider)->set_shared_key(0, key).has_value());
  return *provider;
}

std::shared_ptr<FrameCryptor> cryptor(const std::shared_ptr<KeyProvider>& provider, CryptorDirection direction) {
  FrameCryptorConfig config;
  config.direction = direction;
  config.participant_identity = direction == CryptorDirection::sender ? "a" : "b";
  auto made = FrameCryptor::create(provider, config);
  EXPECT_TRUE(made.has_value());
  return std::shared_ptr<FrameCryptor>(std::move(*made));
}

TEST(LoopbackBridge, OpusToneCrossesTheBridgedLoopbackTcpIce) {
  Peer a = loopback_peer();  // offers, and dials out to the test's listener
  Peer b = loopback_peer();  // answers, and listens
  ASSERT_TRUE(a.pc && b.pc);
  constexpr std::uint32_t kRate = 48000;
  NativeAudioSource source({}, kRate, 1, kSourceQueueMs);
  auto track = a.factory->create_audio_track("tone", source);
  auto sending = a.pc->add_transceiver(track, TransceiverInit{TransceiverDirection::send_only, {"a"}, {}});
  ASSERT_TRUE(sending.has_value());
  auto provider = call_key_provider();
  sending->sender().set_frame_cryptor(cryptor(provider, CryptorDirection::sender), FrameCodec::opus);

  auto offer = await(a.pc->create_offer());
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(succeeded(a.pc->set_local_description(*offer)));
  ASSERT_TRUE(succeeded(b.pc->set_remote_description(*offer)));
  auto receiving = b.pc->transceivers();
  ASSERT_EQ(receiving.size(), 1u);
  receiving[0].set_receiver_frame_cryptor(cryptor(provider, CryptorDirection::receiver), FrameCodec::opus);
  auto answer = await(b.pc->create_answer());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(succeeded(b.pc->set_local_description(*answer)));
  ASSERT_TRUE(succeeded(a.pc->set_remote_description(*answer)));

  const auto b_lines = gathered(b);
  for (const auto& line : b_lines) {
    EXPECT_EQ(line.protocol, "tcp") << "no UDP on loopback-only ICE";
    EXPECT_TRUE(line.address == "127.0.0.1" || line.address == "::1") << line.address;
  }
  const int b_port = passive_port(b_lines, "127.0.0.1");
  const int b_v6_port = passive_port(b_lines, "::1");
  ASSERT_GT(b_port, 9);

  // The dial table, on the live listeners.
  EXPECT_EQ(dial_loopback_ice_listener(*b.pc, 9).error(), "ICE listener is unavailable");
  if (b_v6_port != 0 && b_v6_port != b_port) {
    EXPECT_EQ(dial_loopback_ice_listener(*b.pc, static_cast<std::uint16_t>(b_v6_port)).error(),
              "ICE listener is unavailable");
  }
  auto standard = NewStandardFactory();
  auto plain = standard->CreatePeerConnection({}, std::make_unique<PeerConnectionObserver>());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(dial_loopback_ice_listener(**plain, static_cast<std::uint16_t>(b_port)).error(),
            "ICE listener is unavailable");

  std::uint16_t test_port = 0;
  core::UniqueFd test_listener = listen_on_loopback(test_port);
  std::ostringstream marker;
  marker << "candidate:1 1 tcp 1518280447 127.0.0.1 " << test_port << " typ host tcptype passive generation 0";
  ASSERT_TRUE(succeeded(a.pc->add_ice_candidate(IceCandidate{"0", 0, marker.str()})));

  core::UniqueFd from_a(::accept4(test_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(from_a.valid());
  auto to_b = dial_loopback_ice_listener(*b.pc, static_cast<std::uint16_t>(b_port));
  ASSERT_TRUE(to_b.has_value()) << to_b.error();
  Bridge bridge(std::move(from_a), std::move(*to_b));

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!(a.connected() && b.connected()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a.connected() && b.connected());
  ToneFeeder feed(source);
  EXPECT_TRUE(hears_tone(b, AudioCase{"48k mono", kRate, 1}));
  EXPECT_GT(bridge.copied(), 0u);

  b.pc->Close();
  EXPECT_EQ(dial_loopback_ice_listener(*b.pc, static_cast<std::uint16_t>(b_port)).error(),
            "ICE listener is unavailable");
  a.pc->Close();
}

} // namespace
} // namespace vorn::media_bindings::testing
