// The microphone pump's rules, and the kit's echo canceller as the pump
// configures it, on a synthetic echo scene.

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <vorn/media_bindings/audio_processing.h>

#include "voice/native_voice/microphone_pump.h"
#include "voice/oneshot_sounds.h"
#include "voice_harness.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using voice_test::EventLog;
using voice_test::Json;

TEST(MicrophonePump, AgeDelayVolumeAndLevelRules) {
  const auto now = std::chrono::steady_clock::now();
  // The limit itself is still accepted: 100 ms is fresh, 101 ms is too old.
  EXPECT_TRUE(chunk_too_old(now - 101ms, now));
  EXPECT_FALSE(chunk_too_old(now - 100ms, now));
  // The three parts add up, 40 + 20 + 7 = 67 ms, and the sum is capped at 500: the next two cases
  // would give 1000 and 10000.
  EXPECT_EQ(stream_delay_ms(40, 20, 7ms), 67U);
  EXPECT_EQ(stream_delay_ms(500, 500, 0ms), 500U);
  EXPECT_EQ(stream_delay_ms(0, 0, 10s), 500U);

  std::vector<std::int16_t> frame{20000, -20000, 3, -3};
  apply_input_volume(frame, 2.0F);
  // 20000 * 2 = 40000 does not fit 16 bits, so it saturates at 32767, and its negative at -32768,
  // instead of wrapping round to the other sign.
  EXPECT_EQ(frame, (std::vector<std::int16_t>{32767, -32768, 6, -6}));
  // A gain this close to 1 leaves small samples alone: 6 * 1.0005 = 6.003, which is 6 again.
  apply_input_volume(frame, 1.0005F);
  EXPECT_EQ(frame[2], 6);
  apply_input_volume(frame, 0.5F);
  EXPECT_EQ(frame[2], 3);
  // -32768 has no positive counterpart in 16 bits, so the level has to take its magnitude in a
  // wider type to reach full scale.
  std::vector<std::int16_t> full(480, -32768);
  EXPECT_FLOAT_EQ(frame_level(full), 1.0F);

  // Low byte first: 0x01, 0x80 make 0x8001, which is -32767 as a signed sample. The odd byte at
  // the end has no partner and is dropped.
  const std::uint8_t bytes[] = {0x01, 0x80, 0xFF};
  EXPECT_EQ(decode_pcm16_le(bytes), (std::vector<std::int16_t>{-32767}));
  EXPECT_TRUE(decode_pcm16_le({}).empty()) << "an empty clip decodes to no samples";
}

// At 44150 Hz a 10 ms frame would hold 441.5 samples.
TEST(MicrophonePump, ACaptureRateThatIsNoWholeNumberOfFramesIsRefused) {
  EventLog log;
  auto shared = std::make_shared<VoiceOutputShared>(7, false, false, OutputSide::both, 1.0F, 1.0F,
                                                    ProcessingOptions{}, std::map<std::string, float>{});
  PumpInputs inputs{VoiceReporting{log.emitter(), nullptr, 7},
                    shared,
                    std::make_shared<std::atomic<bool>>(false),
                    nullptr,
                    std::make_shared<MicChunkQueue>(kMicChunkQueue),
                    std::make_shared<ReferenceQueue>(kPlaybackReferenceQueue),
                    44150,
                    nullptr,
                    nullptr};
  // Runs on the test's own thread with nothing feeding the queues, so the test gets past this line
  // only if the pump refuses the rate and returns.
  run_microphone_pump(std::move(inputs));
  auto error = log.wait_event([](const Json& e) { return e.value("type", "") == "error"; }, 1s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["kind"], "input");
  EXPECT_EQ((*error)["message"], "unsupported capture rate: 44150");
}

// Mean square of the samples in [from, to). `to` must be greater than `from`, as the sum is
// divided by their difference.
double power(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(to - from);
}

// Far-end noise echoes back 20 ms later at half level for 14 s, then the near
// end speaks alone: the canceller removes the echo and keeps the voice.
TEST(MicrophonePump, EchoCancellerRemovesTheEchoAndKeepsTheNearEnd) {
  auto made = media_bindings::AudioProcessor::create({true, false, false, false});
  ASSERT_TRUE(made) << made.error();
  auto& apm = **made;
  constexpr std::size_t kRate = 48000;
  // 960 samples at 48 kHz are the 20 ms of the echo's delay.
  constexpr std::size_t kEchoDelay = 960;
  constexpr float kEchoGain = 0.5F;
  // A fixed seed gives the same noise on every run, so the measured powers are repeatable.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 3000.0F);
  constexpr std::size_t kFarSeconds = 14;
  const std::size_t total = kRate * (kFarSeconds + 2);
  std::vector<float> far(total, 0.0F);
  // Talk spurts: 400 ms of noise, 200 ms of silence, as speech leaves pauses.
  for (std::size_t i = 0; i < kRate * kFarSeconds; ++i) {
    // The period is 28800 samples, of which the first 19200 carry noise. The clamp keeps the rare
    // large value within 16 bits for the casts below; the microphone then peaks at no more than
    // 0.5 * 20000 + 3000 = 13000.
    if (i % (kRate * 6 / 10) < kRate * 4 / 10) far[i] = std::clamp(noise(random), -20000.0F, 20000.0F);
  }
  std::vector<float> mic(total, 0.0F);
  std::vector<float> near(total, 0.0F);
  for (std::size_t i = 0; i < total; ++i) {
    if (i >= kEchoDelay) mic[i] = kEchoGain * far[i - kEchoDelay];
    if (i >= kRate * kFarSeconds) near[i] = 3000.0F * std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / kRate);
    mic[i] += near[i];
  }
  std::vector<float> out(total);
  // The far end goes in as interleaved stereo, 2 * 480 samples with both channels equal, while the
  // microphone frame is mono.
  std::vector<std::int16_t> reverse(960);
  std::vector<std::int16_t> frame(480);
  // Steps through the scene in 10 ms frames of 480 samples. Each far-end frame goes in before the
  // microphone frame of the same moment, so the canceller knows a sound before its echo arrives.
  for (std::size_t at = 0; at + 480 <= total; at += 480) {
    for (std::size_t i = 0; i < 480; ++i) {
      reverse[2 * i] = reverse[2 * i + 1] = static_cast<std::int16_t>(far[at + i]);
      frame[i] = static_cast<std::int16_t>(mic[at + i]);
    }
    ASSERT_TRUE(apm.process_reverse(reverse));
    // 10 + 10 + 0 = 20 ms, the very delay the scene was built with.
    ASSERT_TRUE(apm.set_stream_delay_ms(static_cast<int>(stream_delay_ms(10, 10, 0ms))));
    ASSERT_TRUE(apm.process_capture(frame));
    // `process_capture` works in place, so `frame` now holds the processed samples.
    for (std::size_t i = 0; i < 480; ++i) out[at + i] = frame[i];
  }
  // Compares the echo before and after over seconds 12 to 14, when the canceller has had 12 s to
  // adapt. 20 dB means that at most a hundredth of the echo's power is left.
  const double erle = 10 * std::log10(power(mic, kRate * (kFarSeconds - 2), kRate * kFarSeconds) /
                                    power(out, kRate * (kFarSeconds - 2), kRate * kFarSeconds));
  EXPECT_GE(erle, 20.0) << "kept " << power(out, kRate * (kFarSeconds + 1), total);
  // Measured over the last second only, which leaves the canceller one second to settle after the
  // far end stops. A ratio above 0.5 means the voice lost less than about 3 dB.
  const double kept = power(out, kRate * (kFarSeconds + 1), total) / power(near, kRate * (kFarSeconds + 1), total);
  EXPECT_GT(kept, 0.5) << "the near end alone passes";
}

} // namespace
} // namespace vorn
