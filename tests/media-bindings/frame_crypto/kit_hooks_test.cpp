// Frame cryptors on the kit's hooks between two peer connections over
// 127.0.0.1: with one key the tone is heard and colour bars are seen; with
// different keys the receiver hears silence and counts the frames it could
// not open.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "bars_loopback.h"
#include "frame_samples.h"
#include "peers.h"
#include "test_signals.h"

namespace vorn::media_bindings::testing {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 1;
constexpr std::uint32_t kSourceQueueMs = 50;
constexpr std::size_t kSettleFrames = 100;   // jitter buffer and decoder settle
constexpr std::size_t kMeasureFrames = 100;  // 1 s
constexpr std::uint64_t kPacketsPerSecond = 50;  // Opus sends 20 ms a packet

struct KeyCase {
  const char* name;
  const char* sender_key;
  const char* receiver_key;
  bool heard;
};

class FrameCryptoHooks : public ::testing::TestWithParam<KeyCase> {};

std::shared_ptr<FrameCryptor> cryptor_with_key(const char* key, CryptorDirection direction) {
  auto options = room_key_provider_options();
  options.ratchet_window_size = 1;  // still tries a ratcheted key on failure, derives quickly
  auto provider = make_provider(options);
  EXPECT_TRUE(provider->set_shared_key(0, bytes(key)).has_value());
  return make_cryptor(provider, direction, "alice");
}

// What the receiver's first remote track plays for a second, after settling.
ToneMeasure listen(Peer& peer) {
  EXPECT_TRUE(peer.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.tracks.empty(); }));
  RtpTransceiver transceiver = [&] {
    std::lock_guard lock(peer.events->mutex);
    return peer.events->tracks.front();
  }();
  NativeAudioStream stream(transceiver.receiver_track(), kRate, kChannels, 20);
  std::vector<double> samples;
  for (std::size_t frames = 0; frames < kSettleFrames + kMeasureFrames; ++frames) {
    const auto frame = stream.next_frame(2s);
    if (!frame) {
      ADD_FAILURE() << "the stream stopped after " << frames << " frames";
      break;
    }
    if (frames < kSettleFrames) continue;
    samples.insert(samples.end(), frame->data.begin(), frame->data.end());
  }
  return measure_tone(samples, kRate);
}

TEST_P(FrameCryptoHooks, ToneCrossesOnlyUnderTheSameKey) {
  const KeyCase& c = GetParam();
  auto sending = cryptor_with_key(c.sender_key, CryptorDirection::sender);
  auto receiving = cryptor_with_key(c.receiver_key, CryptorDirection::receiver);

  Peer a = Peer::make();
  Peer b = Peer::make();
  NativeAudioSource source({}, kRate, kChannels, kSourceQueueMs);
  auto track = a.factory->create_audio_track("tone", source);
  auto added = a.pc->add_transceiver(track, TransceiverInit{TransceiverDirection::send_only, {"a"}, {}});
  ASSERT_TRUE(added);
  added.value().sender().set_frame_cryptor(sending, FrameCodec::vp8);
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle, [&](Peer& answerer) {
    auto transceivers = answerer.pc->transceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    transceivers[0].set_receiver_frame_cryptor(receiving, FrameCodec::vp8);
  }));

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    ToneGenerator tone(kRate, kChannels);
    while (!stop && source.capture_frame(tone.next_10ms(), kChannels)) {
    }
  });
  const ToneMeasure heard = listen(b);
  stop = true;
  feeder.join();

  const double tone_rms = kToneAmplitude / std::sqrt(2.0);
  EXPECT_GT(sending->stats().encrypted, kPacketsPerSecond);
  if (c.heard) {
    EXPECT_NEAR(heard.frequency_hz, kToneHz, 2.0);
    EXPECT_NEAR(20 * std::log10(std::max(heard.rms, 1e-9) / tone_rms), 0.0, 3.0);
    EXPECT_GT(receiving->stats().decrypted, kPacketsPerSecond);
    EXPECT_EQ(receiving->stats().decryption_failures, 0u);
  } else {
    EXPECT_LT(heard.rms, tone_rms / 100) << "heard " << heard.frequency_hz << " Hz";
    EXPECT_EQ(receiving->stats().decrypted, 0u);
    EXPECT_GT(receiving->stats().decryption_failures, kPacketsPerSecond);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, FrameCryptoHooks,
                         ::testing::Values(KeyCase{"SameKey", "room key", "room key", true},
                                           KeyCase{"DifferentKeys", "room key", "other key", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VideoCodecCase {
  const char* codec;
  FrameCodec frame_codec;
};

class FrameCryptoVideoHooks : public ::testing::TestWithParam<VideoCodecCase> {};

// The encoders' frames keep their clear headers, so packetizers and decoders
// still find what they read.
TEST_P(FrameCryptoVideoHooks, ColourBarsCrossUnderTheSameKey) {
  const VideoCodecCase& c = GetParam();
  auto sending = cryptor_with_key("room key", CryptorDirection::sender);
  auto receiving = cryptor_with_key("room key", CryptorDirection::receiver);
  Peer a = Peer::make();
  Peer b = Peer::make();
  BarsHooks hooks;
  hooks.on_sender = [&](RtpTransceiver& t) { t.sender().set_frame_cryptor(sending, c.frame_codec); };
  hooks.on_receiver = [&](RtpTransceiver& t) { t.set_receiver_frame_cryptor(receiving, c.frame_codec); };
  const BarsOutcome outcome = send_colour_bars(a, b, c.codec, hooks);
  EXPECT_LE(outcome.error, kBarTolerance) << "last frame " << outcome.seen;
  EXPECT_GT(receiving->stats().decrypted, 0u);
  EXPECT_EQ(receiving->stats().decryption_failures + receiving->stats().dropped_malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameCryptoVideoHooks,
                         ::testing::Values(VideoCodecCase{"VP8", FrameCodec::vp8},
                                           VideoCodecCase{"H264", FrameCodec::h264}),
                         [](const auto& info) { return std::string(info.param.codec); });

} // namespace
} // namespace vorn::media_bindings::testing
