#pragma once

// Generated test signals and their measurement: a sine tone, colour bars.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "tone_measure.h"
#include "vorn/media_bindings/video.h"

namespace vorn::media_bindings::testing {

inline constexpr double kToneHz = 440.0;
inline constexpr double kToneAmplitude = 8000.0;

// Whether a received stretch carries the tone: a peak of at least half its
// amplitude (a silent or concealed stretch stays far below).
inline bool carries_tone(std::span<const std::int16_t> samples) {
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return low != samples.end() && std::max(-static_cast<double>(*low), static_cast<double>(*high)) >= kToneAmplitude / 2;
}

// A phase-continuous tone, 10 ms at a time, the same on every channel.
class ToneGenerator {
 public:
  ToneGenerator(std::uint32_t rate, std::uint32_t channels) : rate_(rate), channels_(channels) {}
  std::vector<std::int16_t> next_10ms() {
    const std::uint32_t frames = rate_ / 100;
    std::vector<std::int16_t> out(frames * channels_);
    for (std::uint32_t i = 0; i < frames; ++i, ++index_) {
      const double value = kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * index_ / rate_);
      for (std::uint32_t c = 0; c < channels_; ++c) {
        out[i * channels_ + c] = static_cast<std::int16_t>(std::lround(value));
      }
    }
    return out;
  }

 private:
  std::uint32_t rate_;
  std::uint32_t channels_;
  std::uint64_t index_ = 0;
};

using vorn::testing::measure_tone;
using vorn::testing::ToneMeasure;

inline constexpr int kBarCount = 8;
// 75% colour bars in BT.601 limited range: white, yellow, cyan, green,
// magenta, red, blue, black.
inline constexpr std::uint8_t kBarYuv[kBarCount][3] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

inline I420Frame colour_bars(int width, int height) {
  I420Frame frame = I420Frame::black(width, height);
  const int bar = width / kBarCount;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.y[y * width + x] = kBarYuv[std::min(x / bar, kBarCount - 1)][0];
    }
  }
  for (int y = 0; y < frame.chroma_height(); ++y) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      const int b = std::min(2 * x / bar, kBarCount - 1);
      frame.u[y * frame.chroma_width() + x] = kBarYuv[b][1];
      frame.v[y * frame.chroma_width() + x] = kBarYuv[b][2];
    }
  }
  return frame;
}

// Largest difference of a bar centre from its colour, over the three planes.
inline int bar_centre_error(const I420Frame& frame) {
  const int bar = frame.width / kBarCount;
  int worst = 0;
  for (int b = 0; b < kBarCount; ++b) {
    const int x = b * bar + bar / 2;
    const int y = frame.height / 2;
    const int cw = frame.chroma_width();
    const int values[3] = {frame.y[y * frame.width + x], frame.u[(y / 2) * cw + x / 2],
                           frame.v[(y / 2) * cw + x / 2]};
    for (int p = 0; p < 3; ++p) {
      worst = std::max(worst, std::abs(values[p] - kBarYuv[b][p]));
    }
  }
  return worst;
}

} // namespace vorn::media_bindings::testing
