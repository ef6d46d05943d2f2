// The shipped Vexilor model: it loads through the runtime from its sealed
// container, qualifies on the portable kernel, and on committed held-out
// mixtures improves SI-SDR by a margin over the kit's suppressor on the same
// file: a generated one (a speaker, a voice and a noise the model never
// trained on) and recorded ones (a recorded speaker over recorded machine
// sounds, over nearby talkers and over music, all held out before training;
// made by tools/vexilor-train/make_fixture.py from warzone2100-data and
// warzone2100-music, GPL-2+).

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/runtime.h"
#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "vexilor_quality/quality.h"
#include "vorn/core/clock.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise_tools/wav.h"

namespace vorn::vexilor::quality {
namespace {

constexpr double kGateMarginDb = 3.0;
constexpr double kRecordedMarginDb = 4.0;
// The noises a call mostly has: talkers nearby (5 dB under the speaker),
// where run 22's model is weakest (+0.4 dB, the kit -3.2 dB), and music at
// the speaker's level (+6.5 dB, the kit +0.3 dB). Each asks the model not to
// fall under a floor of its own gain and to stay a margin above the kit.
struct UsersNoise {
  const char* stem;
  double floor_db;
  double margin_db;
};
constexpr UsersNoise kUsersNoise[] = {{"vexilor_babble", 0.0, 3.0}, {"vexilor_music", 5.0, 5.0}};

std::vector<std::uint8_t> sealed_shipped_model() {
  std::ifstream in(VORN_SHIPPED_SEALED, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> fixture_samples(const std::string& name) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  auto wav = denoise::tools::read_wav_file(std::string(root ? root : ".") + "/tests/denoise/fixtures/" + name);
  EXPECT_TRUE(wav.has_value()) << name << ": " << (wav ? "" : wav.error());
  return wav ? wav->samples : std::vector<float>{};
}

struct Gains {
  double model = 0;
  double kit = 0;
};

// The SI-SDR gains of the model and of the kit's suppressor on one committed
// mixture, against its clean speech.
Gains gains_on(VexilorRuntime& runtime, const std::string& stem) {
  const auto noisy = fixture_samples(stem + "_noisy.wav");
  const auto clean = fixture_samples(stem + "_clean.wav");
  EXPECT_EQ(noisy.size(), clean.size());
  EXPECT_GE(noisy.size(), 48000u * 3);
  if (noisy.size() != clean.size() || noisy.empty()) return {};
  runtime.engine.reset();
  const auto cleaned = run_engine(runtime.engine, noisy);
  const auto suppressed = run_kit_suppressor(noisy);
  EXPECT_TRUE(suppressed.has_value()) << (suppressed ? "" : suppressed.error());
  if (!suppressed) return {};
  const double before = aligned_si_sdr(noisy, clean, 0);
  return {aligned_si_sdr(cleaned, clean) - before, aligned_si_sdr(suppressed.value(), clean) - before};
}

TEST(VexilorShippedModel, LoadsQualifiesAndBeatsTheKitSuppressorOnHeldOutMixtures) {
  const auto sealed = sealed_shipped_model();
  ASSERT_GT(sealed.size(), 7'000'000u);
  {
    // The portable kernel must pass the runtime's qualification too: every hop
    // runs, none falls back. Its hops are timed on a clock that stands still,
    // so a loaded machine cannot fail this; the budget itself is tested on an
    // injected clock with the runtime, the kernel's speed in bench/denoise_hop.
    const denoise::ScopedCpuFeatureOverride portable(false);
    const core::ManualClock still;
    EngineTiming timing;
    timing.clock = &still;
    auto runtime = VexilorRuntime::load(sealed, {}, timing);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
  }
  auto runtime = VexilorRuntime::load(sealed, {});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();

  const Gains generated = gains_on(*runtime, "vexilor_mixture");
  EXPECT_GE(generated.model - generated.kit, kGateMarginDb)
      << "generated: model " << generated.model << " dB, kit " << generated.kit << " dB";
  const Gains recorded = gains_on(*runtime, "vexilor_recorded");
  EXPECT_GE(recorded.model - recorded.kit, kRecordedMarginDb)
      << "recorded: model " << recorded.model << " dB, kit " << recorded.kit << " dB";
  for (const auto& [stem, floor_db, margin_db] : kUsersNoise) {
    const Gains g = gains_on(*runtime, stem);
    EXPECT_GE(g.model, floor_db) << stem << ": model " << g.model << " dB, kit " << g.kit << " dB";
    EXPECT_GE(g.model - g.kit, margin_db) << stem << ": model " << g.model << " dB, kit " << g.kit << " dB";
  }
  EXPECT_EQ(runtime->engine.fallback_hops(), 0u);
}

TEST(VexilorShippedModel, TheProgramCarriesIt) {
  // A build with VORN_VEXILOR_MODEL=none carries no container.
  const auto carried = builtin_sealed_model();
  if (carried.empty()) GTEST_SKIP() << "this build seals no model";
  EXPECT_EQ(sealed_model_name(carried), std::optional<std::string>("vexilor-65"));
  EXPECT_EQ(model_name(), "vexilor-65");
  auto runtime = VexilorRuntime::load(carried, {});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
}

} // namespace
} // namespace vorn::vexilor::quality
