// Counts heap allocations around the network's frame step: real-time code
// must not allocate. The replaced allocation functions affect the whole
// binary, so this test has an executable of its own and counts only while armed.

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "../counting_allocator.h"
#include "network_model.h"
#include "vorn/denoise/backend_native/network.h"

namespace vorn::denoise {
namespace {

using test::g_allocations;
using test::g_counting;

TEST(DenoiseNetworkAllocationTest, FramesAndStateOperationsAllocateNothing) {
  const std::vector<test::ModelEdit> models = {
      test::ModelEdit({.low_bins = 3, .low_taps = 2}).freq_path(),
      test::ModelEdit().conv("erbc1", 4, 4, 3).linear("fuse", 11 * 4 + 4 * 4 + 4, 8),
  };
  for (const auto& model : models) {
    const auto weights = model.weights();
    auto network = load_denoise_model(weights, model.sidecar_text());
    ASSERT_TRUE(network.has_value()) << network.error();
    const auto [lb, lt] = network->df_low();
    FrameFeatures features = FrameFeatures::make(network->df_bins());
    FrameOutputs outputs = FrameOutputs::make(network->df_bins(), lb, lt);
    std::vector<float> saved(network->state_size());
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);

    g_allocations = 0;
    g_counting = true;
    bool all_ok = true;
    for (int frame = 0; frame < 20; ++frame) {
      for (auto& v : features.re) v = normal(rng);
      for (auto& v : features.erb) v = normal(rng);
      all_ok = network->process_frame(features, outputs) && all_ok;
      if (frame == 5) network->save_state(saved);
      if (frame == 10) network->reset_state();
      if (frame == 15) network->load_state(saved);
    }
    g_counting = false;
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(g_allocations.load(), 0);
  }
}

} // namespace
} // namespace vorn::denoise
