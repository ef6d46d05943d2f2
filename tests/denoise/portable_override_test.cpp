// The processor feature override steers whole network frames onto the
// portable kernels. Where the arithmetic order is fixed (float layers, and
// quantized layers whose block keeps them on the float kernel) the portable
// frame must equal the detected one bit for bit; where the detected kernel is
// the int8 product (block 32 on AVX2), the two agree within its quantization
// error and must actually differ, which shows the override took effect.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_native/network_model.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/network.h"

namespace vorn::denoise {
namespace {

using test::ModelEdit;
using test::WeightPrecision;

constexpr int kFrames = 6;

struct FrameRun {
  std::vector<FrameOutputs> outputs;
  std::vector<float> state;
};

FrameFeatures random_features(std::size_t d, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  FrameFeatures f = FrameFeatures::make(d);
  auto fill = [&](auto& values) {
    for (auto& x : values) x = normal(rng);
  };
  fill(f.re);
  fill(f.im);
  fill(f.erb);
  fill(f.far_end);
  fill(f.echo_out);
  f.external_hint = 0.5f;
  f.keyboard_hint = 0.25f;
  return f;
}

// Loads a fresh network and runs the same frames through it.
FrameRun run_frames(const ModelEdit& model) {
  const auto weights = model.weights();
  auto network = load_denoise_model(weights, model.sidecar_text());
  EXPECT_TRUE(network.has_value()) << network.error();
  FrameRun run;
  if (!network) return run;
  const std::size_t d = network->df_bins();
  const auto [low_bins, low_taps] = network->df_low();
  std::mt19937 rng(29);
  for (int frame = 0; frame < kFrames; ++frame) {
    FrameOutputs out = FrameOutputs::make(d, low_bins, low_taps);
    EXPECT_TRUE(network->process_frame(random_features(d, rng), out)) << "frame " << frame;
    run.outputs.push_back(std::move(out));
  }
  run.state.assign(network->state().begin(), network->state().end());
  return run;
}

std::vector<float> flatten(const FrameRun& run) {
  std::vector<float> all;
  for (const FrameOutputs& o : run.outputs) {
    auto add = [&](const auto& values) { all.insert(all.end(), values.begin(), values.end()); };
    add(o.df_re);
    add(o.df_im);
    add(o.gains);
    add(o.low_re);
    add(o.low_im);
    all.push_back(o.lsnr);
  }
  all.insert(all.end(), run.state.begin(), run.state.end());
  return all;
}

TEST(PortableOverrideTest, ScopesForceAndRestoreTheAnswer) {
  const bool detected = has_avx2_fma();
  {
    const ScopedCpuFeatureOverride portable(false);
    EXPECT_FALSE(has_avx2_fma());
    {
      // Forcing true never claims instructions the processor lacks.
      const ScopedCpuFeatureOverride forced(true);
      EXPECT_EQ(has_avx2_fma(), detected);
    }
    EXPECT_FALSE(has_avx2_fma());
  }
  EXPECT_EQ(has_avx2_fma(), detected);
}

TEST(PortableOverrideTest, EachLevelCanBeForcedAndNoneIsInvented) {
  const CpuLevel detected = cpu_level();
  for (const CpuLevel cap : {CpuLevel::portable, CpuLevel::avx2, CpuLevel::avx512_vnni}) {
    const ScopedCpuFeatureOverride forced(cap);
    const CpuLevel expected = std::min(cap, detected);
    EXPECT_EQ(cpu_level(), expected);
    EXPECT_EQ(has_avx2_fma(), expected >= CpuLevel::avx2);
    EXPECT_EQ(has_avx512_vnni(), expected == CpuLevel::avx512_vnni);
    {
      const ScopedCpuFeatureOverride lower(CpuLevel::portable);
      EXPECT_EQ(cpu_level(), CpuLevel::portable);
    }
    EXPECT_EQ(cpu_level(), expected);
  }
  EXPECT_EQ(cpu_level(), detected);
}

// Whole frames of quantized models on the int8 product's AVX-512 VNNI build
// carry the bits of its AVX2 build (the other kernels are the AVX2 ones at
// both levels).
TEST(PortableOverrideTest, WholeFramesOnVnniEqualTheAvx2FramesBitForBit) {
  if (!has_avx512_vnni()) GTEST_SKIP() << "processor without AVX-512 VNNI: nothing to compare";
  const ModelEdit models[] = {
      ModelEdit({.df_bins = 16, .hidden = 256, .channels = 8, .gru_layers = 2,
                 .precision = WeightPrecision::nbits8, .fan_in_scaled = true}),
      ModelEdit({.df_bins = 16, .hidden = 48, .low_bins = 3, .low_taps = 2, .channels = 8,
                 .precision = WeightPrecision::nbits4, .fan_in_scaled = true}),
      ModelEdit({.seed = 5, .precision = WeightPrecision::nbits8}).freq_path(),
  };
  for (const ModelEdit& model : models) {
    std::vector<float> avx2;
    {
      const ScopedCpuFeatureOverride cap(CpuLevel::avx2);
      avx2 = flatten(run_frames(model));
    }
    const std::vector<float> vnni = flatten(run_frames(model));
    ASSERT_FALSE(vnni.empty());
    ASSERT_EQ(avx2.size(), vnni.size());
    EXPECT_EQ(0, std::memcmp(avx2.data(), vnni.data(), 4 * vnni.size())) << model.sidecar_text();
  }
}

TEST(PortableOverrideTest, WholeFramesFollowTheFixedOrderOrStayWithinQuantization) {
  struct Case {
    const char* what;
    ModelEdit model;
    bool int8_on_avx2;  // a layer runs the int8 product when AVX2 is detected
  };
  const std::vector<Case> cases = {
      {"float layers, frequency path", ModelEdit({.seed = 3}).freq_path(), false},
      {"float layers, low band",
       ModelEdit({.df_bins = 16, .low_bins = 3, .low_taps = 2, .seed = 4}), false},
      {"8-bit blocks of 64", ModelEdit({.precision = WeightPrecision::nbits8, .block = 64}),
       false},
      {"4-bit blocks of 16", ModelEdit({.precision = WeightPrecision::nbits4, .block = 16}),
       false},
      {"8-bit blocks of 32", ModelEdit({.precision = WeightPrecision::nbits8, .block = 32}),
       true},
      {"4-bit blocks of 32, two GRU layers",
       ModelEdit({.hidden = 16, .gru_layers = 2, .precision = WeightPrecision::nbits4}), true},
  };
  for (const Case& c : cases) {
    const std::vector<float> detected = flatten(run_frames(c.model));
    std::vector<float> portable;
    {
      const ScopedCpuFeatureOverride override_kernels(false);
      portable = flatten(run_frames(c.model));
    }
    ASSERT_EQ(portable.size(), detected.size()) << c.what;
    ASSERT_FALSE(portable.empty()) << c.what;
    for (float v : portable) ASSERT_TRUE(std::isfinite(v)) << c.what;
    if (!c.int8_on_avx2 || !has_avx2_fma()) {
      EXPECT_EQ(0, std::memcmp(portable.data(), detected.data(), 4 * portable.size()))
          << c.what;
      continue;
    }
    // 7-bit activations per block of 32: about 1 % of a block's range per
    // input, carried through the recurrent state over the frames.
    double worst = 0.0;
    for (std::size_t i = 0; i < portable.size(); ++i) {
      const double scale = std::max(1.0, std::abs(double{portable[i]}));
      worst = std::max(worst, std::abs(double{detected[i]} - portable[i]) / scale);
    }
    EXPECT_LE(worst, 0.05) << c.what;
    EXPECT_GT(worst, 0.0) << c.what << ": the override did not reach the int8 layers";
  }
}

} // namespace
} // namespace vorn::denoise
