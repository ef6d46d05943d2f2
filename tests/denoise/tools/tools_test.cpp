#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise/engine.h"
#include "vorn/denoise_tools/test_model.h"
#include "vorn/denoise_tools/wav.h"

namespace vorn::denoise {
namespace {

struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

RunResult run(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The generated built-in-size model is one the loader accepts: every dense
// layer in 8-bit form, about 7 M weights, and a frame runs to finite outputs.
TEST(DenoiseToolsTest, BuiltinSizeModelLoadsAndRuns) {
  const test::TestModelOptions options = test::builtin_size_options();
  const std::uint64_t weights = test::dense_weight_count(options);
  EXPECT_GT(weights, 6'500'000u);
  EXPECT_LT(weights, 7'500'000u);
  const test::TestModel model = test::make_test_model(options);
  std::uint64_t quantized = 0;
  for (const auto& t : model.tensors) {
    if (!t.quant) continue;
    EXPECT_EQ(t.quant->bits, 8u) << t.name;
    quantized += t.quant->k * t.quant->n;
  }
  EXPECT_EQ(quantized, weights);

  auto network = load_denoise_model(model.weights, model.sidecar);
  ASSERT_TRUE(network.has_value()) << network.error();
  EXPECT_EQ(network.value().df_bins(), 96u);
  EXPECT_EQ(network.value().state_size(), 3u * 512u);
  FrameFeatures features = FrameFeatures::make(96);
  FrameOutputs outputs = FrameOutputs::make(96, 0, 0);
  for (std::size_t i = 0; i < 96; ++i) features.re[i] = std::sin(0.3f * static_cast<float>(i));
  features.erb.fill(0.5f);
  ASSERT_TRUE(network.value().process_frame(features, outputs));
  for (const float g : outputs.gains) EXPECT_TRUE(std::isfinite(g));
  EXPECT_TRUE(std::isfinite(outputs.lsnr));
}

class DenoiseWavToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult made = run(std::string(VORN_MAKE_TEST_MODEL_TOOL) + " --size tiny --out " +
                               quoted(dir_.path()) + " --stem tiny");
    ASSERT_EQ(made.status, 0) << made.output;
  }

  RunResult denoise(const std::filesystem::path& in, const std::filesystem::path& out) {
    return run(std::string(VORN_DENOISE_WAV_TOOL) + " --weights " + quoted(dir_ / "tiny.vexilor") +
               " --sidecar " + quoted(dir_ / "tiny.json") + " " + quoted(in) + " " + quoted(out));
  }

  testing::TempDir dir_;
};

TEST_F(DenoiseWavToolTest, CleansPcm16AndFloatFilesToTheSameLength) {
  // 0.35 s, not a whole number of hops: a tone under noise.
  constexpr std::size_t kSamples = 16'900;
  std::vector<float> signal(kSamples);
  std::uint32_t noise = 12345;
  for (std::size_t n = 0; n < kSamples; ++n) {
    noise = noise * 1664525u + 1013904223u;
    const float white = static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) - 0.5f;
    signal[n] = 0.3f * std::sin(0.05f * static_cast<float>(n)) + 0.1f * white;
  }
  for (const auto format : {tools::WavSampleFormat::pcm16, tools::WavSampleFormat::float32}) {
    const auto in = dir_ / "in.wav";
    const auto out = dir_ / "out.wav";
    ASSERT_TRUE(tools::write_wav_file(in, {48000, 1, format, signal}).has_value());
    const RunResult result = denoise(in, out);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto cleaned = tools::read_wav_file(out);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
    EXPECT_EQ(cleaned.value().format, format);
    EXPECT_EQ(cleaned.value().sample_rate, 48000u);
    ASSERT_EQ(cleaned.value().samples.size(), kSamples);
    double energy = 0.0;
    for (const float v : cleaned.value().samples) {
      ASSERT_TRUE(std::isfinite(v));
      EXPECT_LE(std::fabs(v), 0.98f);
      energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(energy, 0.0) << "the tool wrote silence";
  }
}

TEST_F(DenoiseWavToolTest, RefusesInputItCannotClean) {
  struct Case {
    tools::WavAudio audio;
    std::string message;
  };
  const std::vector<float> one_hop(960, 0.1f);
  const Case cases[] = {
      {{44100, 1, tools::WavSampleFormat::pcm16, one_hop},
       "the engine needs 48000 Hz audio; this file is 44100 Hz"},
      {{48000, 2, tools::WavSampleFormat::float32, one_hop},
       "the engine needs mono audio; this file has 2 channels"},
  };
  for (const Case& c : cases) {
    const auto in = dir_ / "refused.wav";
    const auto out = dir_ / "refused-out.wav";
    ASSERT_TRUE(tools::write_wav_file(in, c.audio).has_value());
    const RunResult result = denoise(in, out);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  const auto text = dir_ / "text.wav";
  testing::write_plain(text, "hello");
  const RunResult not_wav = denoise(text, dir_ / "x.wav");
  EXPECT_EQ(not_wav.status, 1);
  EXPECT_NE(not_wav.output.find("not a RIFF/WAVE file"), std::string::npos) << not_wav.output;

  const RunResult usage = run(std::string(VORN_DENOISE_WAV_TOOL) + " only-one.wav");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.output.find("usage:"), std::string::npos);
}

} // namespace
} // namespace vorn::denoise
