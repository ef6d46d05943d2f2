#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// What the tool wrote before it streamed: the whole file in memory, padded
// with silence for the engine's delay, every hop processed, the delay cut
// off the front.
std::vector<std::uint8_t> whole_file_result(const std::filesystem::path& model_dir,
                                            const tools::WavAudio& audio) {
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
  };
  const std::vector<std::uint8_t> weights = read(model_dir / "tiny.vexilor");
  const std::vector<std::uint8_t> sidecar = read(model_dir / "tiny.json");
  auto network = load_denoise_model(weights, std::string(sidecar.begin(), sidecar.end()));
  if (!network) return {};
  auto engine = DenoiseEngine::create({}, std::make_unique<DenoiseNetwork>(std::move(*network)));
  if (!engine) return {};
  const std::size_t hop = kHopLength;
  const std::size_t delay = (engine->lookahead() + 1) * hop;
  const std::size_t total = audio.samples.size();
  std::vector<float> signal((total + delay + hop - 1) / hop * hop, 0.0f);
  std::copy(audio.samples.begin(), audio.samples.end(), signal.begin());
  for (std::size_t at = 0; at < signal.size(); at += hop) {
    if (!engine->process_hop(std::span<float>(signal.data() + at, hop), {})) return {};
  }
  tools::WavAudio cleaned{audio.sample_rate, 1, audio.format, {}};
  cleaned.samples.assign(signal.begin() + static_cast<std::ptrdiff_t>(delay),
                         signal.begin() + static_cast<std::ptrdiff_t>(delay + total));
  return tools::encode_wav(cleaned);
}

// The tool streams in blocks of one second; its files must carry the bytes
// the whole-file run gives: a tone shorter than a block and not a whole
// number of hops, recorded speech over more than one block, two samples and
// none, each as 16-bit PCM and as float.
TEST_F(DenoiseWavToolTest, StreamedOutputHasTheBytesOfTheWholeFileRun) {
  std::vector<float> tone(16'900);
  for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = 0.3f * std::sin(0.05f * n);
  const char* root = std::getenv("VORN_SOURCE_DIR");
  auto speech = tools::read_wav_file(std::string(root ? root : ".") +
                                     "/tests/denoise/fixtures/near_speech.wav");
  ASSERT_TRUE(speech.has_value()) << speech.error();
  ASSERT_GT(speech->samples.size(), 48'000u);
  for (const auto format : {tools::WavSampleFormat::pcm16, tools::WavSampleFormat::float32}) {
    for (const auto& samples : {tone, speech->samples, std::vector<float>{0.5f, -0.5f},
                                std::vector<float>{}}) {
      SCOPED_TRACE(std::to_string(samples.size()) + " samples");
      // Samples as the tool will read them (16-bit input is rounded first).
      auto audio = tools::decode_wav(tools::encode_wav({48000, 1, format, samples}));
      ASSERT_TRUE(audio.has_value());
      const auto in = dir_ / "stream-in.wav";
      const auto out = dir_ / "stream-out.wav";
      ASSERT_TRUE(tools::write_wav_file(in, *audio).has_value());
      const RunResult result = denoise(in, out);
      ASSERT_EQ(result.status, 0) << result.output;
      std::ifstream written(out, std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(written),
                                            std::istreambuf_iterator<char>()};
      const std::vector<std::uint8_t> expected = whole_file_result(dir_.path(), *audio);
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(bytes == expected);
    }
  }
}

// Ten minutes of noise (about 420 MB when the tool held whole files) pass
// through within a 32 MB address-space limit: memory does not grow with the
// file. The output may also replace the input in place.
TEST_F(DenoiseWavToolTest, TenMinutesStreamWithinAFixedMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit applies";
#endif
  constexpr std::uint64_t kSamples = 48'000ull * 600;
  constexpr std::size_t kBlock = 48'000;
  const auto in = dir_ / "long.wav";
  {
    auto writer = tools::WavWriter::create(in, {48000, 1, tools::WavSampleFormat::pcm16}, kSamples);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::vector<float> block(kBlock);
    std::uint32_t noise = 99;
    for (std::uint64_t done = 0; done < kSamples; done += kBlock) {
      for (auto& v : block) {
        noise = noise * 1664525u + 1013904223u;
        v = 0.2f * (static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) - 0.5f);
      }
      ASSERT_TRUE(writer->write(block).has_value());
    }
    ASSERT_TRUE(writer->commit().has_value());
  }
  const RunResult result =
      run("ulimit -v 32768 && " + std::string(VORN_DENOISE_WAV_TOOL) + " --weights " +
          quoted(dir_ / "tiny.vexilor") + " --sidecar " + quoted(dir_ / "tiny.json") + " " +
          quoted(in) + " " + quoted(in));
  ASSERT_EQ(result.status, 0) << result.output;
  auto cleaned = tools::WavReader::open(in);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_EQ(cleaned->samples(), kSamples);
  EXPECT_EQ(cleaned->format().format, tools::WavSampleFormat::pcm16);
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
