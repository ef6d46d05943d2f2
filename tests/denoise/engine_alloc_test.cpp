// Counts heap allocations around the engine's hop: real-time code must not
// allocate. Replacing the global allocation functions affects the whole test
// binary, so the counter only counts while a test arms it.

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "fake_backend.h"
#include "vorn/denoise/engine.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::denoise {
namespace {

TEST(DenoiseEngineAllocationTest, HopsStrengthAndResetAllocateNothing) {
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

    g_allocations = 0;
    g_counting = true;
    for (int h = 0; h < 50; ++h) {
      for (auto& v : hop) v = normal(rng);
      const bool ok = engine->process_hop(hop, {.far_end = far, .external_hint = 0.5f});
      if (h == 20) engine->set_strength({.strength = 0.2f});
      if (h == 30) engine->reset();
      if (!ok) break;
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << (failing ? "failing backend" : "working backend");
    EXPECT_EQ(engine->hop_count(), 50u);
  }
}

} // namespace
} // namespace vorn::denoise
