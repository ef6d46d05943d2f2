// Counts heap allocations around the engine's hop: real-time code must not
// allocate. Replacing the global allocation functions affects the whole test
// binary, so the counter only counts while a test arms it.

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "counting_allocator.h"
#include "echo_scene.h"
#include "fake_backend.h"
#include "vorn/denoise/engine.h"

namespace vorn::denoise {
namespace {

using test::g_allocations;
using test::g_counting;

TEST(DenoiseEngineAllocationTest, HopsStrengthAndResetAllocateNothing) {
  // The failing backend takes the engine's fallback path, which has to stay free of allocations
  // just like the working one.
  for (bool failing : {false, true}) {
    auto backend = std::make_unique<test::FakeBackend>(
        test::FakeShape{.lookahead = 3, .df_bins = 96, .low_bins = 10, .low_taps = 4});
    backend->gain = 0.3f;
    backend->fail = failing;
    auto engine = DenoiseEngine::create({.strength = 0.7f}, std::move(backend));
    ASSERT_TRUE(engine.has_value());
    std::mt19937 rng(2);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::vector<float> hop(kHopLength);
    std::vector<float> far(kHopLength);
    for (auto& v : far) v = normal(rng);

    // Building the engine, the noise and the buffers allocates, so the counter is cleared and
    // armed once they exist.
    g_allocations = 0;
    g_counting = true;
    for (int h = 0; h < 50; ++h) {
      for (auto& v : hop) v = normal(rng);
      const bool ok = engine->process_hop(hop, {.far_end = far, .external_hint = 0.5f});
      if (h == 20) engine->set_strength({.strength = 0.2f});
      if (h == 30) engine->reset();
      // A fatal assertion here would return with the counter still armed; the loop breaks instead,
      // and the hop count of 50 below exposes an early exit.
      if (!ok) break;
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << (failing ? "failing backend" : "working backend");
    EXPECT_EQ(engine->hop_count(), 50u);
  }
}

TEST(DenoiseEngineAllocationTest, AlignerAndEchoCancellerAllocateNothingPerHop) {
  // Long enough for the aligner to lock and the canceller to prime and adapt.
  constexpr std::size_t kHops = 400;
  // 400 hops of 480 samples are 4 s, and the 2400-sample delay is 50 ms, inside the 100 ms search
  // range given to the engine.
  const test::EchoScene scene =
      test::make_echo_scene({.samples = kHopLength * kHops, .delay = 2400});
  // With aux_est and an aligner the engine sets up its canceller on creation, so no enable call
  // follows.
  auto backend = std::make_unique<test::FakeBackend>(test::FakeShape{.aux_est = true});
  auto engine = DenoiseEngine::create({}, std::move(backend), 100u);
  ASSERT_TRUE(engine.has_value());
  std::vector<float> hop(kHopLength);
  bool cancelled = false;
  bool switched = false;

  g_allocations = 0;
  g_counting = true;
  // The second pass repeats the scene after a reset, so starting over is counted too.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t h = 0; h < kHops; ++h) {
      std::copy_n(scene.mic.begin() + static_cast<std::ptrdiff_t>(kHopLength * h), kHopLength,
                  hop.begin());
      const bool ok = engine->process_hop(
          hop, {.far_end = std::span<const float>(scene.far.data() + kHopLength * h, kHopLength)});
      if (!ok) break;
      // Both flags gather over the hops and are checked after counting stops; without them a
      // canceller that stayed idle would pass with zero allocations.
      cancelled = cancelled || engine->echo_ran();
      switched = switched || engine->echo_path_mode() == 2;
    }
    engine->reset();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_TRUE(cancelled) << "the echo canceller never ran";
  EXPECT_TRUE(switched) << "no second path took over";
}

} // namespace
} // namespace vorn::denoise
