// Building the runtime: from the container this binary carries, through the
// portable-kernel qualification on an injected clock, and its failures.

#include <algorithm>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/runtime.h"
#include "sealed_fixture.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/network.h"

namespace vorn::vexilor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

bool all_zero_after_header(std::span<const std::uint8_t> buffer) {
  return std::all_of(buffer.begin() + kSealHeaderSize, buffer.end(), [](auto b) { return b == 0; });
}

TEST(VexilorRuntime, BuildsFromTheCarriedContainerAndWipesWhatItDeciphered) {
  const auto carried = builtin_sealed_model();
  ASSERT_GT(carried.size(), 7'000'000u);
  std::vector<std::uint8_t> buffer(carried.begin(), carried.end());
  int hops = 0;
  EngineTiming timing;
  timing.after_hop = [&hops](bool ok) {
    ++hops;
    return ok;
  };
  auto runtime = VexilorRuntime::load_in_place(buffer, {}, timing);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_TRUE(all_zero_after_header(buffer));
  EXPECT_EQ(runtime->healthy_hops, 0u);
  EXPECT_EQ(runtime->speech_hint, SpeechHint::unknown);
  EXPECT_EQ(runtime->engine.backend().backend_name(), "native");
  // This machine has AVX2: no qualification runs.
  if (denoise::has_avx2_fma()) {
    EXPECT_EQ(kernel_label(), kKernelAvx2);
    EXPECT_EQ(hops, 0);
  }
  // The override forces the portable kernel, which is then qualified.
  const denoise::ScopedCpuFeatureOverride portable(false);
  EXPECT_EQ(kernel_label(), kKernelFloat);
  auto tiny = VexilorRuntime::load(testing::sealed_test_model(), {}, timing);
  ASSERT_TRUE(tiny.has_value()) << tiny.error();
  EXPECT_EQ(hops, 32);
  EXPECT_EQ(tiny->engine.hop_count(), 32u);
}

TEST(VexilorRuntime, FailuresKeepTheirTextsAndLeaveNothingDeciphered) {
  const auto broken_weights = testing::enciphered(testing::plain_payload(R"({"format":1})", "VEXILOR1garbage"));
  auto buffer = broken_weights;
  auto failed = VexilorRuntime::load_in_place(buffer, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("vexilor backend: ")) << failed.error();
  EXPECT_TRUE(all_zero_after_header(buffer));

  EXPECT_EQ(VexilorRuntime::load({}, {}).error(), kNotSealedText);
  auto damaged = testing::sealed_test_model();
  damaged[kSealHeaderSize + 1] ^= 0x40;
  EXPECT_EQ(VexilorRuntime::load(damaged, {}).error(), kDamagedText);
}

class Qualification : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto model = denoise::test::make_test_model({});
    auto network = denoise::load_denoise_model(model.weights, model.sidecar);
    ASSERT_TRUE(network.has_value()) << network.error();
    auto engine = denoise::DenoiseEngine::create({}, std::make_unique<denoise::DenoiseNetwork>(std::move(*network)));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    engine_.emplace(std::move(*engine));
  }

  // Every hop takes `cost`, the hop numbered `slow` (0-based) `extra` more.
  EngineTiming timed(nanoseconds cost, int slow = -1, nanoseconds extra = {}) {
    EngineTiming timing;
    timing.clock = &clock_;
    timing.after_hop = [this, cost, slow, extra](bool ok) {
      clock_.advance(cost + (hop_ == slow ? extra : nanoseconds{}));
      ++hop_;
      return ok;
    };
    return timing;
  }

  core::ManualClock clock_;
  int hop_ = 0;
  std::optional<denoise::DenoiseEngine> engine_;
};

TEST_F(Qualification, TwentyFourTimedHopsOf144msPassAndOneNanosecondMoreFails) {
  ASSERT_TRUE(qualify_portable_kernel(*engine_, timed(milliseconds(6))).has_value());
  hop_ = 0;
  // Warm-up hops are not timed, however slow.
  ASSERT_TRUE(qualify_portable_kernel(*engine_, timed(milliseconds(6), 3, milliseconds(500))).has_value());
  hop_ = 0;
  auto slow = qualify_portable_kernel(*engine_, timed(milliseconds(6), 31, nanoseconds(1)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), "Vexilor portable kernel needs 6.00ms per 10ms frame (6ms budget)");
}

TEST_F(Qualification, AHopFailureDuringTheWarmUpFails) {
  EngineTiming timing;
  timing.clock = &clock_;
  timing.after_hop = [this](bool ok) { return ++hop_ == 3 ? false : ok; };
  auto failed = qualify_portable_kernel(*engine_, timing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kQualificationFailedText);
  EXPECT_EQ(hop_, 3);
}

} // namespace
} // namespace vorn::vexilor
