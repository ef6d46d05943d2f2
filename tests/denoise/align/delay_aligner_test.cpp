#include "vorn/denoise/align/delay_aligner.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "../echo_scene.h"
#include "vorn/denoise/engine.h"

namespace vorn::denoise {
namespace {

DelayAligner make(std::uint32_t range_ms) {
  auto aligner = DelayAligner::create(range_ms);
  EXPECT_TRUE(aligner.has_value());
  return std::move(aligner).value();
}

// Feeds a scene hop by hop; the near band powers come from an analyser of
// the microphone as the engine builds them.
class AlignerDriver {
 public:
  explicit AlignerDriver(DelayAligner& aligner) : aligner_(aligner) {}

  AlignResult hop(std::span<const float> far, std::span<const float> mic) {
    std::array<float, kErbBands> powers{};
    if (near_.analyze(mic)) band_powers(band_edges(), near_.spectrum(), powers);
    return aligner_.process(far, powers);
  }

 private:
  DelayAligner& aligner_;
  Stft near_;
};

TEST(DelayAlignerTest, SizesFollowTheSearchRange) {
  const auto refused = DelayAligner::create(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "aligner search range must be over 0 ms");
  // Past a minute (up to the largest u32, which once asked for the buffers
  // of 429 million hops at once) the range is refused, not allocated.
  for (const std::uint32_t ms : {60'001u, 600'000u, std::numeric_limits<std::uint32_t>::max()}) {
    const auto past = DelayAligner::create(ms);
    ASSERT_FALSE(past.has_value()) << ms;
    EXPECT_EQ(past.error(), "aligner search range must be at most 60000 ms");
  }
  EXPECT_EQ(make(60'000).max_lag_hops(), 6000u);
  struct Case {
    std::uint32_t ms;
    std::uint64_t hops;
  };
  for (const Case c : {Case{1, 1}, Case{10, 1}, Case{11, 2}, Case{200, 20}}) {
    const DelayAligner a = make(c.ms);
    EXPECT_EQ(a.max_lag_hops(), c.hops) << c.ms;
    EXPECT_EQ(a.ring_length(), 480 * (c.hops + 103)) << c.ms;
    EXPECT_EQ(a.state(), AlignerState::Searching);
  }
}

TEST(DelayAlignerTest, OffsetAndRefinementEdges) {
  const DelayAligner a = make(200);  // D = 20
  EXPECT_EQ(a.delay_to_offset(0.0f), 0u);
  EXPECT_EQ(a.delay_to_offset(960.49f), 0u);
  EXPECT_EQ(a.delay_to_offset(960.5f), 1u);
  EXPECT_EQ(a.delay_to_offset(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(a.delay_to_offset(480.0f * 20 + 1199.5f), 480u * 20 + 240);
  EXPECT_EQ(a.delay_to_offset(1e9f), 480u * 20 + 240);
  // Nothing usable yet: every lag refines to exactly 240 times itself.
  EXPECT_EQ(a.refine_delay(0), 0.0f);
  EXPECT_EQ(a.refine_delay(7), 7.0f * 240.0f);
}

TEST(DelayAlignerTest, RingKeepsFarEndAndSilencesBadHops) {
  DelayAligner a = make(50);
  std::vector<float> far(480);
  for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<float>(i) * 1e-3f;
  far[3] = std::numeric_limits<float>::quiet_NaN();
  far[4] = std::numeric_limits<float>::infinity();
  const std::array<float, kErbBands> near{};
  (void)a.process(far, near);
  std::vector<float> out(480);
  a.read_reference(0, 0, out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], (i == 3 || i == 4) ? 0.0f : far[i]) << i;
  }
  EXPECT_FALSE(a.far_active()) << "a hop holding NaN is not active";

  // A 479-sample hop counts as absent: silence enters the ring.
  const std::vector<float> short_hop(479, 0.5f);
  EXPECT_EQ(a.process(short_hop, near).kind, AlignKind::NoEstimate);
  EXPECT_EQ(a.state(), AlignerState::NoReference);
  a.read_reference(0, 0, out);
  for (const float v : out) EXPECT_EQ(v, 0.0f);
  a.read_reference(0, 1, out);
  EXPECT_EQ(out[10], far[10]);
}

TEST(DelayAlignerTest, LocksAtTheTrueDelayAndFollowsAChange) {
  constexpr std::size_t kFirstDelay = 4800;   // 100 ms
  constexpr std::size_t kSecondDelay = 7680;  // 160 ms
  constexpr std::size_t kChangeHop = 1200;
  const test::EchoScene scene = test::make_echo_scene({.samples = 480 * 2400,
                                                       .delay = kFirstDelay,
                                                       .changed_delay = kSecondDelay,
                                                       .change_at = 480 * kChangeHop,
                                                       .speech_gain = 0.2f,
                                                       .speech_at = 48000 * 5});
  DelayAligner aligner = make(250);
  AlignerDriver driver(aligner);
  std::size_t first_lock = 0;
  std::size_t relock = 0;
  for (std::size_t h = 0; h < 2400; ++h) {
    const std::span<const float> far(scene.far.data() + 480 * h, 480);
    const std::span<const float> mic(scene.mic.data() + 480 * h, 480);
    const AlignResult r = driver.hop(far, mic);
    if (r.kind == AlignKind::NewLock) {
      EXPECT_TRUE(r.restart);
    }
    if (h == kChangeHop - 1) {
      ASSERT_TRUE(aligner.locked()) << "no lock on the first delay";
      EXPECT_NEAR(aligner.refined_delay(), kFirstDelay, 240.0f);
      EXPECT_EQ(aligner.state(), AlignerState::Locked);
      EXPECT_NEAR(aligner.delay_ms(), aligner.refined_delay() / 48.0f, 1e-3f);
    }
    if (!aligner.locked()) continue;
    if (first_lock == 0) first_lock = h + 1;
    if (h >= kChangeHop && relock == 0 && std::abs(aligner.refined_delay() - kSecondDelay) <= 240.0f) {
      relock = h;
    }
  }
  EXPECT_GE(first_lock, 116u) << "no lock before the slow statistics are usable";
  ASSERT_NE(relock, 0u) << "did not follow the change of delay";
  ASSERT_TRUE(aligner.locked());
  EXPECT_NEAR(aligner.refined_delay(), kSecondDelay, 240.0f);
  EXPECT_GE(aligner.lock_count(), 2u);
  const float residual = aligner.refined_delay() - static_cast<float>(aligner.applied_offset());
  EXPECT_GE(residual, 0.0f);
  EXPECT_LE(residual, 1920.0f);
}

TEST(DelayAlignerTest, QuietFarEndDropsTheLockAfter200Hops) {
  const test::EchoScene scene = test::make_echo_scene({.samples = 480 * 600, .delay = 3360});
  DelayAligner aligner = make(100);
  AlignerDriver driver(aligner);
  for (std::size_t h = 0; h < 600; ++h) {
    (void)driver.hop({scene.far.data() + 480 * h, 480}, {scene.mic.data() + 480 * h, 480});
  }
  ASSERT_TRUE(aligner.locked());
  const std::vector<float> silence(480, 0.0f);
  for (int h = 1; h <= 200; ++h) {
    const AlignResult r = driver.hop(silence, silence);
    if (h < 200) {
      ASSERT_TRUE(aligner.locked()) << h;
    } else {
      EXPECT_EQ(r.kind, AlignKind::NoEstimate);
      EXPECT_FALSE(aligner.locked());
      EXPECT_EQ(aligner.state(), AlignerState::ReferenceSilent);
    }
  }
  aligner.reset();
  EXPECT_EQ(aligner.state(), AlignerState::Searching);
  EXPECT_EQ(aligner.lock_count(), 0u);
  EXPECT_FALSE(aligner.provisional_offset().in_range);
}

TEST(DelayAlignerTest, ShortRangeNeverLocks) {
  // With D <= 2 no peak can be scored against three far lags.
  const test::EchoScene scene = test::make_echo_scene({.samples = 480 * 500, .delay = 480});
  DelayAligner aligner = make(20);
  AlignerDriver driver(aligner);
  for (std::size_t h = 0; h < 500; ++h) {
    EXPECT_NE(driver.hop({scene.far.data() + 480 * h, 480}, {scene.mic.data() + 480 * h, 480}).kind,
              AlignKind::NewLock);
  }
}

TEST(DelayAlignerTest, EchoAttenuationMovesOnlyOnFiniteRatiosWhileLocked) {
  DelayAligner aligner = make(200);
  EXPECT_EQ(aligner.echo_attenuation_db(), 0.0f);
  EXPECT_TRUE(std::isnan(aligner.echo_return_ratio_db()));
  EXPECT_FALSE(aligner.track_echo_attenuation(30.0f)) << "no lock, no estimate";
  EXPECT_EQ(aligner.echo_attenuation_db(), 0.0f);

  aligner.lock_at(4);
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Step {
    float ratio;
    bool moves;
    float expected;
  };
  // 0.9 * estimate + 0.1 * clamp(ratio, -20, 80), in float.
  const Step steps[] = {
      {30.0f, true, 3.0f},         {kNan, false, 3.0f},          {kInf, false, 3.0f},
      {200.0f, true, 10.7f},       {-100.0f, true, 7.63f},       {-kInf, false, 7.63f},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(aligner.track_echo_attenuation(step.ratio), step.moves) << step.ratio;
    EXPECT_NEAR(aligner.echo_attenuation_db(), step.expected, 1e-5f) << step.ratio;
  }

  aligner.set_echo_return_ratio(12.5f);
  EXPECT_EQ(aligner.echo_return_ratio_db(), 12.5f);
  aligner.reset();
  EXPECT_EQ(aligner.echo_attenuation_db(), 0.0f);
  EXPECT_TRUE(std::isnan(aligner.echo_return_ratio_db()));
}

} // namespace
} // namespace vorn::denoise
