// The engine runs a model as the training tool's PyTorch network does: a
// tiny model exported by tools/vexilor-train/check_engine.py, its input and
// the network's own output are committed; the engine's output must stay
// within the int8 kernel's tolerance of it (and closer on the float kernel).
// A change to the engine's features, gains, deep filter or kernels that the
// trained model would not survive fails here.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexilor_quality/quality.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise_tools/wav.h"

namespace vorn::vexilor::quality {
namespace {

std::string fixture(const std::string& name) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/denoise/fixtures/" + name;
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> samples_of(const std::string& path) {
  auto wav = denoise::tools::read_wav_file(path);
  EXPECT_TRUE(wav.has_value()) << path;
  return wav ? wav->samples : std::vector<float>{};
}

// Largest sample difference between the engine's output and the network's.
float largest_difference(const std::vector<float>& got, const std::vector<float>& want) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

TEST(VexilorTorchMatch, EngineOutputFollowsTheTrainingNetworkOnBothKernels) {
  const auto weights = bytes_of(fixture("torch_match/model.vexilor"));
  const auto sidecar = bytes_of(fixture("torch_match/model.json"));
  const auto input = samples_of(fixture("torch_match/input.wav"));
  const auto want = samples_of(fixture("torch_match/expected.wav"));
  ASSERT_FALSE(weights.empty());
  ASSERT_EQ(input.size(), want.size());
  float peak = 0.0f;
  for (const float v : want) peak = std::max(peak, std::fabs(v));
  ASSERT_GT(peak, 0.05f);
  struct Case {
    bool avx2;
    float allowed;  // int8 activations: 2 % of the peak plus 1e-3, as a kernel layer
  };
  for (const Case c : {Case{true, 0.02f * peak + 1e-3f}, Case{false, 1e-4f}}) {
    const denoise::ScopedCpuFeatureOverride kernels(c.avx2);
    auto network = denoise::load_denoise_model(weights, std::string(sidecar.begin(), sidecar.end()));
    ASSERT_TRUE(network.has_value()) << network.error();
    auto engine = denoise::DenoiseEngine::create({}, std::make_unique<denoise::DenoiseNetwork>(std::move(*network)));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    const auto got = run_engine(*engine, input);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(largest_difference(got, want), c.allowed) << (c.avx2 ? "avx2 int8" : "float");
    EXPECT_EQ(engine->fallback_hops(), 0u);
    // The network does act on the signal: its output is not the input.
    EXPECT_LT(si_sdr(got, input), 20.0);
  }
}

} // namespace
} // namespace vorn::vexilor::quality
