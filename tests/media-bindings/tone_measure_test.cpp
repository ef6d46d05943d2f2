// The tone measure the call and room tests judge received sound by: it must
// read a tone through what a jitter buffer does to it under load (a dropped
// or concealed frame, a splice, a burst of noise), and must not read one in
// silence, noise or another participant's tone.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstddef>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_signals.h"

namespace vorn::media_bindings::testing {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kSecond = 48000;
constexpr std::size_t kFrame = 480;  // 10 ms

double sine(double hz, std::size_t i, double amplitude = kToneAmplitude) {
  return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
}

std::vector<double> tone(double hz, std::size_t length = kSecond) {
  std::vector<double> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = sine(hz, i);
  return out;
}

// The tone with two 20 ms packets' worth left out, as a lost packet leaves
// it: the sound either side runs on with a jump of phase.
std::vector<double> with_packets_lost() {
  const std::size_t lost[] = {38, 39, 92, 93};  // 10 ms frames
  std::vector<double> out;
  for (std::size_t frame = 0; out.size() < kSecond; ++frame) {
    if (std::find(std::begin(lost), std::end(lost), frame) != std::end(lost)) continue;
    for (std::size_t i = 0; i < kFrame; ++i) out.push_back(sine(kToneHz, frame * kFrame + i));
  }
  return out;
}

struct Case {
  const char* what;
  std::function<std::vector<double>()> make;
  double hz;  // 0: no tone is to be read
};

TEST(ToneMeasure, ReadsTheTonesFrequencyThroughWhatLoadDoesToItAndNoneWhereThereIsNone) {
  std::mt19937 random(76);
  std::normal_distribution<double> noise(0, 3000);
  const Case cases[] = {
      {"our tone", [] { return tone(kToneHz); }, kToneHz},
      {"another participant's tone", [] { return tone(660); }, 660},
      {"a tone 1.5 Hz off", [] { return tone(kToneHz + 1.5); }, kToneHz + 1.5},
      {"our tone played 8 % fast", [] { return tone(kToneHz * 1.08); }, kToneHz * 1.08},
      {"packets lost", [] { return with_packets_lost(); }, kToneHz},
      {"frames concealed as noise",
       [&] {
         auto out = tone(kToneHz);
         for (std::size_t i = 0; i < out.size(); ++i) {
           if ((i / kFrame) % 11 == 5) out[i] = 0.2 * noise(random);
         }
         return out;
       },
       kToneHz},
      {"gaps of silence",
       [] {
         auto out = tone(kToneHz);
         for (std::size_t i = 0; i < out.size(); ++i) {
           if ((i / kFrame) % 13 == 3) out[i] = 0;
         }
         return out;
       },
       kToneHz},
      {"our tone under a quieter one", [] {
         auto out = tone(kToneHz);
         for (std::size_t i = 0; i < out.size(); ++i) out[i] += sine(660, i, kToneAmplitude / 4);
         return out;
       },
       kToneHz},
      {"another tone as loud as ours", [] {
         auto out = tone(kToneHz);
         for (std::size_t i = 0; i < out.size(); ++i) out[i] += sine(660, i);
         return out;
       },
       0},
      {"silence", [] { return std::vector<double>(kSecond, 0); }, 0},
      {"noise",
       [&] {
         std::vector<double> out(kSecond);
         for (auto& s : out) s = noise(random);
         return out;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto heard = measure_tone(c.make(), 48000);
    if (c.hz > 0) {
      EXPECT_NEAR(heard.frequency_hz, c.hz, 0.5);
    } else {
      EXPECT_EQ(heard.frequency_hz, 0) << "share " << heard.tone_share;
    }
  }
}

TEST(ToneMeasure, LevelIsTheRms) {
  EXPECT_NEAR(measure_tone(tone(kToneHz), 48000).rms, kToneAmplitude / std::sqrt(2.0), 1.0);
  EXPECT_EQ(measure_tone(std::vector<double>{}, 48000).rms, 0);
}

} // namespace
} // namespace vorn::media_bindings::testing
