#include "vorn/denoise/backend_native/freq_conv_simd.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

FreqConv random_conv(std::size_t cin, std::size_t cout, std::size_t stride, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  FreqConv layer;
  layer.cin = cin;
  layer.cout = cout;
  layer.stride = stride;
  layer.weights.resize(cout * cin * 3);
  layer.bias.resize(cout);
  layer.slope.resize(cout);
  for (auto& v : layer.weights) v = value(rng);
  for (auto& v : layer.bias) v = value(rng);
  for (auto& v : layer.slope) v = value(rng);
  return layer;
}

// The register-blocked kernel gives the sweeping kernel's outputs bit for bit
// over strides 1 and 2, widths that leave partial blocks and edges, channel
// counts that are not multiples of four (or eight), interiors long enough for
// the AVX-512 build's sixteen positions and shorter ones, and every build the
// processor has, and so does the public entry that runs it; it declines what
// the sweeping kernel declines.
TEST(FreqConvSimdTest, MatchesTheSweepingKernelBitForBit) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<KernelBuild> builds = {KernelBuild::baseline};
  if (has_avx2_fma()) builds.push_back(KernelBuild::avx2);
  if (has_avx512_vnni()) builds.push_back(KernelBuild::avx512);
  struct Shape {
    std::size_t cin, cout, stride, bins;
  };
  const Shape shapes[] = {{1, 4, 1, 32}, {4, 6, 2, 32}, {2, 8, 1, 96}, {8, 8, 2, 96},
                          {3, 5, 1, 21}, {3, 4, 2, 21}, {2, 4, 1, 1},  {5, 7, 2, 2},
                          {64, 64, 2, 96}, {64, 64, 2, 32}, {6, 13, 2, 70}, {3, 12, 1, 40},
                          {2, 16, 1, 17}};
  for (const Shape& s : shapes) {
    const FreqConv layer = random_conv(s.cin, s.cout, s.stride, rng);
    const std::size_t out_bins = (s.bins + s.stride - 1) / s.stride;
    std::vector<float> input(s.cin * s.bins);
    for (auto& v : input) v = value(rng);
    std::vector<float> scratch(2 * out_bins * s.cin + s.cin);
    std::vector<float> expected(s.cout * out_bins, -7.0f);
    ASSERT_TRUE(freq_conv_sweep(layer, input, s.bins, out_bins, expected, scratch,
                                KernelBuild::baseline));
    for (const KernelBuild build : builds) {
      std::vector<float> got(s.cout * out_bins, -7.0f);
      ASSERT_TRUE(freq_conv_simd(layer, input, s.bins, out_bins, got, scratch, build));
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), 4 * got.size()))
          << "cin " << s.cin << " cout " << s.cout << " stride " << s.stride << " bins "
          << s.bins << " build " << int(build);
    }
    std::vector<float> entry(s.cout * out_bins, -7.0f);
    ASSERT_TRUE(freq_conv_fast(layer, input, s.bins, out_bins, entry, scratch));
    EXPECT_EQ(0, std::memcmp(entry.data(), expected.data(), 4 * entry.size()));
  }
  FreqConv stride3 = random_conv(2, 4, 3, rng);
  std::vector<float> input(2 * 9, 1.0f);
  std::vector<float> out(4 * 3);
  std::vector<float> scratch(64);
  EXPECT_FALSE(freq_conv_simd(stride3, input, 9, 3, out, scratch));
  FreqConv stride2 = random_conv(4, 4, 2, rng);
  std::vector<float> short_scratch(2 * 8 * 4 - 1);
  std::vector<float> wide(4 * 16);
  std::vector<float> out2(4 * 8);
  EXPECT_FALSE(freq_conv_simd(stride2, wide, 16, 8, out2, short_scratch));
}

} // namespace
} // namespace vorn::denoise
