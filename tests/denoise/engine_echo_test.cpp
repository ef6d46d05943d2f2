/*
 * Runs the engine on synthetic echo scenes and checks the chain from far end to output: the
 * aligner finds the echo delay, the canceller then removes the echo, and a change of filter path
 * is crossfaded in. Scenes are fed one hop at a time, microphone and far end taken from the same
 * offset, and the hop buffer is overwritten with the output. The fake network passes the signal
 * unchanged, so what remains after subtracting the near speech is treated as echo. The scene's
 * separate echo and near signals serve as ground truth.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echo_scene.h"
#include "fake_backend.h"
#include "vorn/denoise/engine.h"

namespace vorn::denoise {
namespace {

using test::FakeBackend;
using test::FakeShape;

constexpr std::size_t kHop = kHopLength;

// Without a range the engine has no aligner; a number is the search range in milliseconds. The
// canceller stays off until enable_echo_canceller, unless the shape has aux_est, which switches it
// on during creation.
DenoiseEngine make_engine(std::optional<std::uint32_t> range, FakeShape shape = {}) {
  auto engine = DenoiseEngine::create({}, std::make_unique<FakeBackend>(shape), range);
  EXPECT_TRUE(engine.has_value());
  return std::move(engine).value();
}

TEST(DenoiseEngineEchoTest, ConstructionWithTheAligner) {
  // A range of zero is an error, unlike an absent range, which builds an engine without the
  // aligner.
  const auto zero = DenoiseEngine::create({}, std::make_unique<FakeBackend>(FakeShape{}), 0u);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "aligner search range must be over 0 ms");

  DenoiseEngine plain = make_engine(std::nullopt);
  const auto refused = plain.enable_echo_canceller();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the echo canceller needs the aligner");
  // The refused call must leave the engine as it was, with echo mode still 0.
  EXPECT_EQ(plain.echo_mode(), 0);
  EXPECT_EQ(plain.aligner(), nullptr);

  DenoiseEngine aligned = make_engine(200u);
  ASSERT_NE(aligned.aligner(), nullptr);
  EXPECT_EQ(aligned.echo_mode(), 0);
  ASSERT_TRUE(aligned.enable_echo_canceller(EchoCancellerTuning{.max_step = 0.1f}).has_value());
  EXPECT_EQ(aligned.echo_mode(), 1);
  ASSERT_NE(aligned.echo_canceller(), nullptr);
  EXPECT_EQ(aligned.echo_canceller()->tuning().max_step, 0.1f);

  // A model with an auxiliary estimate is accepted with the aligner and gets
  // its canceller at once.
  const DenoiseEngine aux = make_engine(200u, FakeShape{.aux_est = true});
  EXPECT_EQ(aux.echo_mode(), 1);
}

TEST(DenoiseEngineEchoTest, CancelsTheEchoOnceAligned) {
  constexpr std::size_t kHops = 1600;
  constexpr std::size_t kLag = kHop;  // identity network: output one hop late
  // Speech starts at 10 s, hop 1000, so the canceller adapts to echo alone before it; measuring
  // covers the last 500 hops, from hop 1100.
  const test::EchoScene scene = test::make_echo_scene(
      {.samples = kHop * kHops, .delay = 4800, .speech_gain = 0.2f, .speech_at = 48000 * 10});
  DenoiseEngine engine = make_engine(200u);
  ASSERT_TRUE(engine.enable_echo_canceller().has_value());
  std::vector<float> hop(kHop);
  double echo_energy = 0.0;
  double residual_energy = 0.0;
  for (std::size_t h = 0; h < kHops; ++h) {
    std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, hop.begin());
    ASSERT_TRUE(engine.process_hop(hop, {.far_end = {scene.far.data() + kHop * h, kHop}}));
    if (h < kHops - 500) continue;
    ASSERT_TRUE(engine.echo_ran()) << h;
    for (std::size_t i = 0; i < kHop; ++i) {
      // Hop h returns the input of hop h - 1: for h = 1100 and i = 0, n is 528000 - 480 = 527520.
      // Skipping the early hops also keeps this unsigned subtraction from wrapping at h = 0.
      const std::size_t n = kHop * h + i - kLag;
      echo_energy += static_cast<double>(scene.echo[n]) * scene.echo[n];
      // Near speech is subtracted so that it does not count as leftover echo; speech the engine
      // damaged does count.
      const double r = hop[i] - scene.near[n];
      residual_energy += r * r;
    }
  }
  EXPECT_NEAR(engine.aligner()->refined_delay(), 4800.0f, 240.0f);
  EXPECT_GE(engine.echo_path_switches(), 1u);
  // 10 dB means the residual holds at most a tenth of the echo's energy.
  const double erle_db = 10.0 * std::log10(echo_energy / residual_energy);
  RecordProperty("erle_db", std::to_string(erle_db));
  EXPECT_GE(erle_db, 10.0);
  // The engine tells the aligner how much of the input it removes while the
  // lock holds, and hands it the same path ratio it reports.
  EXPECT_GT(engine.aligner()->echo_attenuation_db(), 6.0f);
  const float ratio = engine.echo_ratio_db();
  // NaN compares unequal to itself, so an undefined ratio needs its own check.
  if (std::isnan(ratio)) {
    EXPECT_TRUE(std::isnan(engine.aligner()->echo_return_ratio_db()));
  } else {
    EXPECT_EQ(engine.aligner()->echo_return_ratio_db(), ratio);
  }

  // After a reset the aligner searches again and the canceller starts over.
  engine.reset();
  EXPECT_EQ(engine.aligner()->state(), AlignerState::Searching);
  EXPECT_FALSE(engine.aligner()->locked());
  EXPECT_EQ(engine.echo_canceller()->adaptation_progress(), 0.0f);
  EXPECT_EQ(engine.echo_mode(), 1);
  EXPECT_EQ(engine.aligner()->echo_attenuation_db(), 0.0f);
  EXPECT_TRUE(std::isnan(engine.echo_ratio_db()));
}

TEST(DenoiseEngineEchoTest, EchoPathSwitchCrossfadesOverTwoAndAHalfHops) {
  constexpr std::size_t kHops = 1200;
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * kHops,
                                                       .delay = 2400,
                                                       .changed_delay = 6000,
                                                       .change_at = kHop * 600});
  DenoiseEngine engine = make_engine(200u);
  ASSERT_TRUE(engine.enable_echo_canceller().has_value());
  std::vector<float> hop(kHop);
  std::vector<int> fades;  // lengths of the runs of hops that end in mode 2
  std::size_t last_fade_end = 0;
  int run = 0;
  for (std::size_t h = 0; h < kHops; ++h) {
    std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, hop.begin());
    ASSERT_TRUE(engine.process_hop(hop, {.far_end = {scene.far.data() + kHop * h, kHop}}));
    for (const float v : hop) ASSERT_TRUE(std::isfinite(v));
    // The mode is read after the hop. The switch hop and the two full fade hops read 2, and the
    // hop with the last 240 samples already reads otherwise, so a fade counts as 3.
    if (engine.echo_path_mode() == 2) {
      ++run;
    } else if (run > 0) {
      // A run is stored when it ends, so a fade still going at the last hop is left out of the
      // length check.
      fades.push_back(run);
      last_fade_end = h;
      run = 0;
    }
  }
  ASSERT_FALSE(fades.empty()) << "no switch to a second path";
  // The switch hop, then 480 + 480 + 240 samples of fade: 1200 in all.
  for (const int length : fades) EXPECT_EQ(length, 3);
  // Besides the start-up switch, the new echo path gets its own switch.
  EXPECT_GT(last_fade_end, std::size_t{600}) << "no switch after the delay change";
  EXPECT_NEAR(engine.aligner()->refined_delay(), 6000.0f, 240.0f);
  EXPECT_TRUE(engine.echo_ran());
}

// The echo path moves from 50 to 125 ms halfway through: the aligner locks
// on the new delay, and the echo must be cancelled again once the canceller
// has re-converged, not left at the old path's filter.
TEST(DenoiseEngineEchoTest, CancelsAgainAfterTheEchoDelayChanges) {
  constexpr std::size_t kHops = 1200;
  constexpr std::size_t kChangeHop = 600;
  constexpr std::size_t kWindowFrom = 900;  // 3 s after the change
  constexpr std::size_t kLag = kHop;        // identity network: output one hop late
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * kHops,
                                                       .delay = 2400,
                                                       .changed_delay = 6000,
                                                       .change_at = kHop * kChangeHop});
  DenoiseEngine engine = make_engine(200u);
  ASSERT_TRUE(engine.enable_echo_canceller().has_value());
  std::vector<float> hop(kHop);
  std::uint32_t switches_before_change = 0;
  double echo_energy = 0.0;
  double residual_energy = 0.0;
  for (std::size_t h = 0; h < kHops; ++h) {
    std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, hop.begin());
    ASSERT_TRUE(engine.process_hop(hop, {.far_end = {scene.far.data() + kHop * h, kHop}}));
    // Taken after hop 599, the last with the old delay, so start-up switches do not satisfy the
    // later check.
    if (h + 1 == kChangeHop) switches_before_change = engine.echo_path_switches();
    // Hops 600 to 899 are left out to give the aligner and canceller time to find the new path.
    if (h < kWindowFrom) continue;
    for (std::size_t i = 0; i < kHop; ++i) {
      const std::size_t n = kHop * h + i - kLag;
      echo_energy += static_cast<double>(scene.echo[n]) * scene.echo[n];
      // This scene has no speech, so near is zero and the residual is the output itself.
      const double r = hop[i] - scene.near[n];
      residual_energy += r * r;
    }
  }
  EXPECT_NEAR(engine.aligner()->refined_delay(), 6000.0f, 240.0f);
  EXPECT_GT(engine.echo_path_switches(), switches_before_change);
  const double erle_db = 10.0 * std::log10(echo_energy / residual_energy);
  RecordProperty("erle_after_change_db", std::to_string(erle_db));
  EXPECT_GE(erle_db, 10.0);
}

TEST(DenoiseEngineEchoTest, EchoModeWithoutEchoAssistRunsNoCanceller) {
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * 300});
  // Enabling the canceller still succeeds with echo_assist off, yet the far end given in each hop
  // must reach neither it nor the aligner, whose hop counter stays 0.
  auto built = DenoiseEngine::create({.echo_assist = false},
                                     std::make_unique<FakeBackend>(FakeShape{}), 200u);
  ASSERT_TRUE(built.has_value());
  DenoiseEngine engine = std::move(built).value();
  ASSERT_TRUE(engine.enable_echo_canceller().has_value());
  std::vector<float> hop(kHop);
  for (std::size_t h = 0; h < 300; ++h) {
    std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, hop.begin());
    ASSERT_TRUE(engine.process_hop(hop, {.far_end = {scene.far.data() + kHop * h, kHop}}));
    EXPECT_FALSE(engine.echo_ran());
  }
  EXPECT_EQ(engine.aligner()->hop_counter(), 0u);
}

TEST(DenoiseEngineEchoTest, NonFiniteInputGivesFiniteOutput) {
  const test::EchoScene scene = test::make_echo_scene({.samples = kHop * 400, .delay = 2400});
  DenoiseEngine engine = make_engine(100u, FakeShape{.aux_est = true});
  std::vector<float> hop(kHop);
  std::vector<float> far(kHop);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t h = 0; h < 400; ++h) {
    std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, hop.begin());
    std::copy_n(scene.far.begin() + static_cast<std::ptrdiff_t>(kHop * h), kHop, far.begin());
    // The periods 7, 11, 13 and 17 share no factor, so the faults meet in varying mixes: hop 38
    // gets a NaN at sample 38 and minus infinity at sample 114.
    if (h % 7 == 3) hop[h % kHop] = kNan;
    if (h % 11 == 5) hop[(h * 3) % kHop] = -kInf;
    if (h % 13 == 2) far[h % kHop] = kInf;
    if (h % 17 == 9) std::fill(far.begin(), far.end(), kNan);
    ASSERT_TRUE(engine.process_hop(hop, {.far_end = far}));
    // Checked on every hop, since one bad value kept in filter or aligner state could show up in
    // later output.
    for (const float v : hop) ASSERT_TRUE(std::isfinite(v)) << "hop " << h;
  }
}

} // namespace
} // namespace vorn::denoise
