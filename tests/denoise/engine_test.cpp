/*
 * Drives the engine with a fake backend whose gain, failure and shape the tests set, so the
 * expected output can be worked out by hand. Hops are processed in place and come out lookahead +
 * 1 hops late, through the limiter. What the engine hands to the network is read back from a
 * record that the backend fills, while counters and the power ring on the engine show its own
 * state. The helpers noise_hop, limited and expect_delayed_passthrough supply seeded input and the
 * expected signal.
 */
#include "vorn/denoise/engine.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "fake_backend.h"

namespace vorn::denoise {
namespace {

using test::FakeBackend;
using test::FakeRecord;
using test::FakeShape;

TEST(BandEdgesTest, MatchTheErbLayout) {
  // 33 edges make 32 bands: band j covers the bins from edge j up to but not including edge j + 1.
  // The last edge, 481, is one past the final bin, so the bands cover the spectrum without gaps.
  const std::array<std::uint64_t, 33> expected = {0,   2,   4,   6,   8,   10,  12,  14,  16,
                                                  18,  20,  22,  24,  26,  31,  36,  43,  50,
                                                  58,  68,  80,  93,  108, 126, 146, 170, 198,
                                                  229, 266, 308, 358, 414, 481};
  EXPECT_EQ(band_edges(), expected);
}

TEST(BandPowersTest, MeanPowerPerBandAndZeroForInvalidBands) {
  // A bin of 1 + 1i has power 2 and the DC bin 9, so the first band, bins 0 and 1, averages 11 / 2
  // = 5.5.
  std::vector<std::complex<double>> spectrum(kSpectrumBins, {1.0, 1.0});
  spectrum[0] = {3.0, 0.0};
  std::vector<float> out(kErbBands);
  band_powers(band_edges(), spectrum, out);
  EXPECT_FLOAT_EQ(out[0], (9.0f + 2.0f) / 2.0f);
  EXPECT_FLOAT_EQ(out[31], 2.0f);
  // Edges 0 4 4 2 600 make four bands: bins 0 to 3 with mean 15 / 4 = 3.75, an empty one, a
  // reversed one, and one running past bin 480. The output starts at -1 so that a skipped band
  // would show.
  const std::vector<std::uint64_t> odd_edges = {0, 4, 4, 2, 600};
  std::vector<float> odd(4, -1.0f);
  band_powers(odd_edges, spectrum, odd);
  // Empty, reversed and overlong bands are 0.
  EXPECT_EQ(odd, (std::vector<float>{(9.0f + 3 * 2.0f) / 4.0f, 0, 0, 0}));
}

struct ConstructionCase {
  const char* label;
  FakeShape shape;
  const char* error;  // null: accepted
};

TEST(DenoiseEngineTest, ConstructionChecksTheBackendShape) {
  // The rows probe the limits: lookahead up to 8, deep-filter bins from 1 to 481, and a low band
  // of up to 59 taps with no more bins than the deep filter, its bins and taps both zero or both
  // set. When several values are wrong the lookahead is named first.
  const ConstructionCase cases[] = {
      {"lookahead 8", {.lookahead = 8}, nullptr},
      {"lookahead 9", {.lookahead = 9}, "backend lookahead over 8 frames"},
      {"df_bins 0", {.df_bins = 0}, "backend deep-filter bins out of range"},
      {"df_bins 482", {.df_bins = 482}, "backend deep-filter bins out of range"},
      {"df_bins 1", {.df_bins = 1}, nullptr},
      {"df_bins 481", {.df_bins = 481}, nullptr},
      {"low 0,0", {.low_bins = 0, .low_taps = 0}, nullptr},
      {"low 0,3", {.low_bins = 0, .low_taps = 3}, "backend low-band filter out of range"},
      {"low 4,0", {.low_bins = 4, .low_taps = 0}, "backend low-band filter out of range"},
      {"low D+1,3", {.df_bins = 96, .low_bins = 97, .low_taps = 3},
       "backend low-band filter out of range"},
      {"low 4,60", {.low_bins = 4, .low_taps = 60}, "backend low-band filter out of range"},
      {"low D,59", {.df_bins = 96, .low_bins = 96, .low_taps = 59}, nullptr},
      {"all three wrong", {.lookahead = 9, .df_bins = 0, .low_bins = 5, .low_taps = 0},
       "backend lookahead over 8 frames"},
      {"aux_est", {.aux_est = true},
       "a model with aux_est needs the aligner (the echo canceller runs on its copy)"},
  };
  for (const auto& c : cases) {
    FakeRecord record;
    auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(c.shape, &record));
    if (c.error == nullptr) {
      EXPECT_TRUE(engine.has_value()) << c.label;
      EXPECT_FALSE(record.destroyed) << c.label;
    } else {
      ASSERT_FALSE(engine.has_value()) << c.label;
      EXPECT_EQ(engine.error(), c.error) << c.label;
      // create owns the backend even when it refuses it, so the backend must be gone by now.
      EXPECT_TRUE(record.destroyed) << c.label;
    }
  }
}

TEST(DenoiseEngineTest, EchoCancellerNeedsTheAligner) {
  auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(FakeShape{}));
  ASSERT_TRUE(engine.has_value());
  auto result = engine->enable_echo_canceller();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the echo canceller needs the aligner");
  EXPECT_EQ(engine->echo_mode(), 0);
}

TEST(DenoiseEngineTest, GainFloorFromStrengthAndAttenuation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float strength;
    float attenuation;
    float floor;
  };
  // The floor is 10^(-strength * attenuation / 20): 0.5 * 60 = 30 dB gives 10^-1.5, about 0.032.
  // Strength is held to 0..1, with NaN taken as 1; attenuation stops at 90 dB, so 120 gives
  // 10^-4.5, and NaN or minus infinity falls back to 60 dB.
  const Case cases[] = {
      {0.5f, 60.0f, std::pow(10.0f, -1.5f)}, {nan, 60.0f, 1e-3f},
      {1.0f, nan, 1e-3f},                    {1.0f, 120.0f, std::pow(10.0f, -4.5f)},
      {-0.5f, 60.0f, 1.0f},                  {inf, 20.0f, 0.1f},
      {1.0f, 0.0f, 1.0f},                    {2.0f, -inf, 1e-3f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(gain_floor({c.strength, c.attenuation, true, true}), c.floor)
        << c.strength << " " << c.attenuation;
  }
}

TEST(DenoiseEngineTest, ParamsReadFromJsonWithDefaults) {
  // Fields absent from an object keep their defaults; an array fills them by position, so the
  // order of the members in DenoiseParams is part of the format.
  auto params = core::json_read<DenoiseParams>(R"({"strength": 0.25})");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->strength, 0.25f);
  EXPECT_EQ(params->max_attenuation_db, 60.0f);
  EXPECT_TRUE(params->keyboard_assist);
  auto array = core::json_read<DenoiseParams>("[0.5, 30, false, false]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->max_attenuation_db, 30.0f);
  EXPECT_FALSE(array->echo_assist);
}

std::vector<float> noise_hop(std::mt19937& rng, float scale = 0.3f) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> hop(kHopLength);
  for (auto& v : hop) v = normal(rng);
  return hop;
}

// Reference for the output limiter: unchanged up to 0.9, then a curve that levels off towards
// 0.98. For 1.0, u = 0.1 / 0.08 = 1.25 and the result is 0.9 + 0.08 * 1.25 / 2.25 = 0.9444.
float limited(float x) {
  if (std::fabs(x) <= 0.9f) return x;
  const float k = 0.98f - 0.9f;
  const float u = (std::fabs(x) - 0.9f) / k;
  return std::copysign(0.9f + k * u / (u + 1.0f), x);
}

// Runs hops through the engine and checks that the output is the input
// delayed by (L + 1) hops (silence before), passed through the limiter.
void expect_delayed_passthrough(DenoiseEngine& engine, std::uint64_t lookahead, int hops,
                                float scale, float tolerance) {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> inputs;
  for (int h = 0; h < hops; ++h) {
    inputs.push_back(noise_hop(rng, scale));
    std::vector<float> buffer = inputs.back();
    ASSERT_TRUE(engine.process_hop(buffer, {}));
    // With lookahead 2, hops 0 to 2 have a negative source and must be silent, and hop 3 returns
    // input 0. The cast to int lets the index go below zero.
    const int source = h - static_cast<int>(lookahead + 1);
    for (std::size_t n = 0; n < kHopLength; ++n) {
      const float want = source < 0 ? 0.0f : limited(inputs[source][n]);
      ASSERT_NEAR(buffer[n], want, tolerance) << "hop " << h << " sample " << n;
    }
  }
}

TEST(DenoiseEngineTest, FloorOfOneGivesSilentHopsThenTheDelayedInput) {
  for (std::uint64_t lookahead : {0u, 2u, 8u}) {
    FakeShape shape{.lookahead = lookahead, .low_bins = 8, .low_taps = 3};
    auto backend = std::make_unique<FakeBackend>(shape);
    backend->gain = 0.0f;  // ignored: the floor is 1
    auto engine = DenoiseEngine::create({.strength = 0.0f}, std::move(backend));
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->lookahead(), lookahead);
    expect_delayed_passthrough(*engine, lookahead, 14, 0.3f, 1e-5f);
    EXPECT_EQ(engine->fallback_hops(), 0u);
    EXPECT_EQ(engine->hop_count(), 14u);
  }
}

TEST(DenoiseEngineTest, IdentityNetworkAtFullStrengthPassesLoudInputThroughTheLimiter) {
  auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(FakeShape{.lookahead = 1}));
  ASSERT_TRUE(engine.has_value());
  expect_delayed_passthrough(*engine, 1, 10, 1.5f, 2e-5f);
  // Single values on the limiter's curve.
  EXPECT_NEAR(limited(1.0f), 0.9444f, 1e-4f);
  EXPECT_NEAR(limited(8.0f), 0.9791f, 1e-4f);
}

TEST(DenoiseEngineTest, FailingNetworkCountsFallbackHopsAndPassesTheSignal) {
  auto backend = std::make_unique<FakeBackend>(FakeShape{.lookahead = 2});
  backend->fail = true;
  auto engine = DenoiseEngine::create({.strength = 1.0f}, std::move(backend));
  ASSERT_TRUE(engine.has_value());
  expect_delayed_passthrough(*engine, 2, 9, 0.3f, 1e-5f);
  // process_hop still returns true when the network fails; each of the nine hops counts as a
  // fallback, the silent first three included, and the signal passes at full level despite
  // strength 1.
  EXPECT_EQ(engine->fallback_hops(), 9u);
  EXPECT_EQ(engine->lsnr(), 35.0f);
}

TEST(DenoiseEngineTest, NetworkBandGainsAreClampedAndFloored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float floor = std::pow(10.0f, -1.5f);
  struct Case {
    float gain;
    float expected_scale;
  };
  // Finite gains are held between the floor and 1, so -0.5 and 0 both end at about 0.032 and 2 at
  // 1. A non-finite gain, even minus infinity, counts as 1: the band passes unchanged instead of
  // being muted.
  const Case cases[] = {{-0.5f, floor}, {0.0f, floor}, {0.5f, 0.5f}, {2.0f, 1.0f},
                        {inf, 1.0f},    {-inf, 1.0f},  {nan, 1.0f}};
  for (const auto& c : cases) {
    auto backend = std::make_unique<FakeBackend>(FakeShape{});
    backend->gain = c.gain;
    backend->lsnr = std::numeric_limits<float>::quiet_NaN();
    auto engine = DenoiseEngine::create({.strength = 0.5f}, std::move(backend));
    ASSERT_TRUE(engine.has_value());
    std::mt19937 rng(5);
    const auto first = noise_hop(rng);
    auto buffer = first;
    ASSERT_TRUE(engine->process_hop(buffer, {}));
    buffer = noise_hop(rng);
    ASSERT_TRUE(engine->process_hop(buffer, {}));
    for (std::size_t n = 0; n < kHopLength; ++n) {
      ASSERT_NEAR(buffer[n], first[n] * c.expected_scale, 1e-5f) << c.gain << " sample " << n;
    }
    EXPECT_EQ(engine->lsnr(), 0.0f);
  }
}

TEST(DenoiseEngineTest, NonFiniteInputGivesFiniteOutput) {
  auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(FakeShape{}));
  ASSERT_TRUE(engine.has_value());
  std::vector<float> hop(kHopLength, 0.5f);
  hop[0] = std::numeric_limits<float>::quiet_NaN();
  hop[1] = std::numeric_limits<float>::infinity();
  hop[2] = -std::numeric_limits<float>::infinity();
  hop[3] = 1e30f;
  for (int h = 0; h < 4; ++h) {
    auto buffer = hop;
    ASSERT_TRUE(engine->process_hop(buffer, {}));
    for (float v : buffer) ASSERT_TRUE(std::isfinite(v));
    for (float v : buffer) ASSERT_LE(std::fabs(v), 0.98f);
  }
  // NaN and infinities count as 0, 1e30 as 8.
  const float expected = (476 * 0.25f + 64.0f) / 480.0f;
  // The sum is 119 + 64 = 183, which over 480 samples gives 0.38125. All four hops have the same
  // input, so the slot read, 4 % 4 = 0, holds this value whichever hop wrote it.
  EXPECT_FLOAT_EQ(engine->input_power_ring()[engine->hop_count() % 4], expected);
  EXPECT_EQ(engine->fallback_hops(), 0u);
}

TEST(DenoiseEngineTest, WrongHopLengthsAreRefusedWithNothingChanged) {
  auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(FakeShape{}));
  ASSERT_TRUE(engine.has_value());
  for (std::size_t length : {479u, 481u, 0u}) {
    std::vector<float> hop(length, 0.25f);
    EXPECT_FALSE(engine->process_hop(hop, {}));
    EXPECT_EQ(hop, std::vector<float>(length, 0.25f));
    EXPECT_EQ(engine->hop_count(), 0u);
    EXPECT_EQ(engine->fallback_hops(), 0u);
  }
}

TEST(DenoiseEngineTest, HintsAreClampedAndTheKeyboardHintNeedsKeyboardAssist) {
  for (bool keyboard_assist : {true, false}) {
    FakeRecord record;
    auto engine = DenoiseEngine::create({.keyboard_assist = keyboard_assist},
                                        std::make_unique<FakeBackend>(FakeShape{}, &record));
    ASSERT_TRUE(engine.has_value());
    // Hints are clamped to 0..1 and a NaN external hint becomes 0. Turning keyboard_assist off
    // zeroes the keyboard hint alone; the external hint still reaches the backend.
    const std::pair<float, float> hints[] = {
        {2.0f, 0.7f}, {-1.0f, 5.0f}, {std::numeric_limits<float>::quiet_NaN(), -3.0f}};
    for (const auto& [external, keyboard] : hints) {
      std::vector<float> hop(kHopLength, 0.1f);
      ASSERT_TRUE(engine->process_hop(hop, {.external_hint = external, .keyboard_hint = keyboard}));
    }
    ASSERT_EQ(record.frames.size(), 3u);
    EXPECT_EQ(record.frames[0].external_hint, 1.0f);
    EXPECT_EQ(record.frames[1].external_hint, 0.0f);
    EXPECT_EQ(record.frames[2].external_hint, 0.0f);
    EXPECT_EQ(record.frames[0].keyboard_hint, keyboard_assist ? 0.7f : 0.0f);
    EXPECT_EQ(record.frames[1].keyboard_hint, keyboard_assist ? 1.0f : 0.0f);
    EXPECT_EQ(record.frames[2].keyboard_hint, 0.0f);
  }
}

TEST(DenoiseEngineTest, FarEndFeaturesFollowTheRunningMean) {
  std::mt19937 rng(9);
  const auto far1 = noise_hop(rng, 0.1f);
  const auto far2 = noise_hop(rng, 0.4f);
  // Reference values from a separate analysis of the same far end.
  Stft reference;
  std::array<float, kErbBands> p1{};
  std::array<float, kErbBands> p2{};
  ASSERT_TRUE(reference.analyze(far1));
  band_powers(band_edges(), reference.spectrum(), p1);
  ASSERT_TRUE(reference.analyze(far2));
  band_powers(band_edges(), reference.spectrum(), p2);

  struct Case {
    bool echo_assist;
    std::size_t far_length;
    bool expect_features;
  };
  // A far end of the wrong length is dropped without refusing the hop: the call succeeds and the
  // features stay 0, as with echo_assist off.
  for (const Case c : {Case{true, 480, true}, Case{true, 479, false}, Case{true, 0, false},
                       Case{false, 480, false}}) {
    FakeRecord record;
    auto engine = DenoiseEngine::create({.echo_assist = c.echo_assist},
                                        std::make_unique<FakeBackend>(FakeShape{}, &record));
    ASSERT_TRUE(engine.has_value());
    for (const auto* far : {&far1, &far2}) {
      std::vector<float> hop(kHopLength, 0.05f);
      std::span<const float> far_span(far->data(), c.far_length);
      ASSERT_TRUE(engine->process_hop(hop, {.far_end = far_span}));
    }
    for (std::size_t j = 0; j < kErbBands; ++j) {
      EXPECT_EQ(record.frames[0].far_end[j], 0.0f);
      float expected = 0.0f;
      if (c.expect_features) {
        const float v1 = 10.0f * std::log10(p1[j] + 1e-10f);
        const float v2 = 10.0f * std::log10(p2[j] + 1e-10f);
        // The running mean starts at the first frame's level, so that frame gives 0, and the
        // second is measured against it before the mean moves. A band that rises by 12 dB gives 12
        // / 40 = 0.3.
        expected = (v2 - v1) / 40.0f;
      }
      EXPECT_NEAR(record.frames[1].far_end[j], expected, 1e-6f) << j;
    }
  }
}

TEST(DenoiseEngineTest, ResetRepeatsTheOutputWhileCountersKeepCounting) {
  FakeRecord record;
  auto backend = std::make_unique<FakeBackend>(FakeShape{.lookahead = 1}, &record);
  backend->gain = 0.5f;
  auto engine = DenoiseEngine::create({}, std::move(backend));
  ASSERT_TRUE(engine.has_value());
  auto run = [&] {
    // Reseeding inside the lambda gives both runs the same input, so state surviving the reset
    // would show as a difference.
    std::mt19937 rng(21);
    std::vector<std::vector<float>> outputs;
    for (int h = 0; h < 5; ++h) {
      auto hop = noise_hop(rng);
      EXPECT_TRUE(engine->process_hop(hop, {}));
      outputs.push_back(hop);
    }
    return outputs;
  };
  const auto first = run();
  engine->reset();
  EXPECT_EQ(record.resets, 1);
  const auto second = run();
  EXPECT_EQ(first, second);
  EXPECT_EQ(engine->hop_count(), 10u);
  ASSERT_EQ(record.frames.size(), 10u);
  // Frames 0 and 5 open the two runs; the features handed to the network must match as well as the
  // output, so the analysis history has to be cleared too.
  EXPECT_EQ(record.frames[0].erb, record.frames[5].erb);
  EXPECT_EQ(record.frames[0].re, record.frames[5].re);
}

} // namespace
} // namespace vorn::denoise
