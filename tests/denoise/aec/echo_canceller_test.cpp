#include "vorn/denoise/aec/echo_canceller.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../echo_scene.h"

namespace vorn::denoise {
namespace {

constexpr std::size_t kHop = 480;

double energy(std::span<const float> x) {
  double s = 0.0;
  for (const float v : x) s += static_cast<double>(v) * v;
  return s;
}

TEST(EchoCancellerTest, ConvergesOnAnEchoPathWithNearSpeech) {
  constexpr std::size_t kHops = 1500;  // 15 s
  const test::EchoScene scene = test::make_echo_scene(
      {.samples = kHop * kHops, .delay = 1200, .speech_gain = 0.2f, .speech_at = 48000 * 9});
  EchoCanceller aec;
  std::vector<float> out(kHop), echo(kHop);
  double echo_energy = 0.0;
  double residual_energy = 0.0;
  for (std::size_t h = 0; h < kHops; ++h) {
    const std::span<const float> mic(scene.mic.data() + kHop * h, kHop);
    const std::span<const float> far(scene.far.data() + kHop * h, kHop);
    aec.update(mic, far, out, echo);
    if (h < kHops - 600) continue;
    // What is left of the echo: the output minus the near talker.
    for (std::size_t i = 0; i < kHop; ++i) {
      const double e = scene.echo[kHop * h + i];
      const double r = out[i] - scene.near[kHop * h + i];
      echo_energy += e * e;
      residual_energy += r * r;
    }
  }
  const double erle_db = 10.0 * std::log10(echo_energy / residual_energy);
  RecordProperty("erle_db", std::to_string(erle_db));
  EXPECT_GE(erle_db, 10.0);
  EXPECT_TRUE(aec.adapted());
  EXPECT_GE(aec.promotions(), 1u);
  EXPECT_EQ(aec.filter_resets(), 0u);
}

TEST(EchoCancellerTest, SilentFarEndLeavesTheMicrophoneAlone) {
  EchoCanceller aec;
  std::vector<float> mic(kHop), far(kHop, 0.0f), out(kHop), echo(kHop);
  for (std::size_t i = 0; i < kHop; ++i) mic[i] = std::sin(0.05f * static_cast<float>(i));
  for (int h = 0; h < 20; ++h) aec.update(mic, far, out, echo);
  EXPECT_EQ(out, mic);
  EXPECT_EQ(aec.adaptation_progress(), 0.0f);
}

TEST(EchoCancellerTest, WrongLengthsPassTheMicrophoneThrough) {
  EchoCanceller aec;
  std::vector<float> mic(479, 0.25f), far(479, 0.5f), out(479, -1.0f), echo(479, -1.0f);
  aec.update(mic, far, out, echo);
  EXPECT_EQ(out, mic);
  EXPECT_EQ(echo, std::vector<float>(479, 0.0f));
}

TEST(EchoCancellerTest, NonFiniteReferenceResetsAndPassesThrough) {
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * 300, .delay = 600});
  EchoCanceller aec;
  std::vector<float> out(kHop), echo(kHop);
  for (std::size_t h = 0; h < 300; ++h) {
    aec.update({scene.mic.data() + kHop * h, kHop}, {scene.far.data() + kHop * h, kHop}, out, echo);
  }
  ASSERT_GT(aec.adaptation_progress(), 0.0f);
  std::vector<float> far(scene.far.begin(), scene.far.begin() + kHop);
  far[7] = std::numeric_limits<float>::infinity();
  const std::span<const float> mic(scene.mic.data(), kHop);
  aec.update(mic, far, out, echo);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), mic.begin()));
  EXPECT_EQ(echo, std::vector<float>(kHop, 0.0f));
  EXPECT_EQ(aec.gain(), 0.0f);
  EXPECT_EQ(aec.filter_resets(), 1u);
  EXPECT_EQ(aec.adaptation_progress(), 0.0f);
  // Afterwards it works on finite input again.
  aec.update(mic, {scene.far.data(), kHop}, out, echo);
  for (const float v : out) EXPECT_TRUE(std::isfinite(v));
}

TEST(EchoCancellerTest, ShiftingByAWholeFilterEmptiesIt) {
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * 200, .delay = 600});
  EchoCanceller aec;
  std::vector<float> out(kHop), echo(kHop);
  for (std::size_t h = 0; h < 200; ++h) {
    aec.update({scene.mic.data() + kHop * h, kHop}, {scene.far.data() + kHop * h, kHop}, out, echo);
  }
  std::vector<float> estimate(kHop);
  aec.filter_output(EchoFilter::Background, estimate);
  ASSERT_GT(energy(estimate), 0.0);
  aec.shift_segments(1);
  aec.filter_output(EchoFilter::Background, estimate);
  EXPECT_GT(energy(estimate), 0.0) << "a one-hop shift keeps the later segments";
  aec.shift_segments(-40);
  for (const EchoFilter f : {EchoFilter::Background, EchoFilter::Foreground}) {
    aec.filter_output(f, estimate);
    EXPECT_EQ(energy(estimate), 0.0);
  }
}

} // namespace
} // namespace vorn::denoise
