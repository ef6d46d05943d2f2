#include "vorn/denoise/backend_native/matvec_nbits_f32_simd.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

NBitsWeights random_weights(std::uint8_t bits, std::size_t block, std::size_t k, std::size_t n,
                            std::mt19937& rng) {
  NBitsWeights w;
  w.bits = bits;
  w.block = block;
  w.blocks_per_row = (k + block - 1) / block;
  w.block_bytes = bits == 4 ? block / 2 : block;
  w.codes.resize(n * w.blocks_per_row * w.block_bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& c : w.codes) c = static_cast<std::uint8_t>(byte(rng));
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  w.scales.resize(n * w.blocks_per_row);
  for (auto& s : w.scales) s = scale(rng);
  w.block_sums = nbits_block_sums(bits, w.block_bytes, w.codes, w.scales);
  return w;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

// The vectorised kernel gives the scalar kernel's results bit for bit, in
// both of its builds, for both code widths, several block sizes and an input
// length that leaves filler codes in the last block; so does the public entry
// that runs it.
TEST(MatvecNbitsF32SimdTest, MatchesTheScalarKernelBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<KernelBuild> builds = {KernelBuild::baseline};
  if (has_avx2_fma()) builds.push_back(KernelBuild::avx2);
  for (const std::uint8_t bits : {4, 8}) {
    for (const std::size_t block : {16u, 32u, 64u}) {
      for (const std::size_t k : {70u, 128u}) {
        constexpr std::size_t kRows = 7;
        const NBitsWeights w = random_weights(bits, block, k, kRows, rng);
        std::vector<float> x(k);
        for (auto& v : x) v = value(rng);
        KernelScratch scratch = KernelScratch::make(256);
        std::vector<float> expected(kRows);
        for (auto& v : expected) v = value(rng);
        const std::vector<float> bias = expected;
        ASSERT_TRUE(matvec_nbits_f32_scalar(w, x, expected, scratch, KernelBuild::baseline));
        for (const KernelBuild build : builds) {
          std::vector<float> got = bias;
          ASSERT_TRUE(matvec_nbits_f32_simd(w, x, got, scratch, build));
          EXPECT_TRUE(same_bits(got, expected))
              << "bits " << int(bits) << " block " << block << " k " << k << " build "
              << int(build);
        }
        std::vector<float> entry = bias;
        ASSERT_TRUE(matvec_nbits_f32(w, x, entry, scratch));
        EXPECT_TRUE(same_bits(entry, expected));
      }
    }
  }
}

// Blocks of a byte count that is not a multiple of eight (hand-made; loading
// never yields them) are served by the plain loop, with the same results.
TEST(MatvecNbitsF32SimdTest, OddBlockBytesGoToThePlainLoop) {
  std::mt19937 rng(23);
  const NBitsWeights w = random_weights(8, 20, 50, 5, rng);
  std::vector<float> x(50);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (auto& v : x) v = value(rng);
  KernelScratch scratch = KernelScratch::make(64);
  std::vector<float> expected(5, 0.25f);
  std::vector<float> got = expected;
  ASSERT_TRUE(matvec_nbits_f32_scalar(w, x, expected, scratch, KernelBuild::baseline));
  ASSERT_TRUE(matvec_nbits_f32(w, x, got, scratch));
  EXPECT_TRUE(same_bits(got, expected));
  EXPECT_NE(got, std::vector<float>(5, 0.25f));
}

TEST(MatvecNbitsF32SimdTest, ShortScratchIsRefused) {
  std::mt19937 rng(5);
  const NBitsWeights w = random_weights(8, 32, 96, 3, rng);
  const std::vector<float> x(96, 0.5f);
  std::vector<float> y = {1.0f, 2.0f, 3.0f};
  KernelScratch small = KernelScratch::make(64);
  EXPECT_FALSE(matvec_nbits_f32_simd(w, x, y, small, KernelBuild::baseline));
  // An all-zero input gives the bias exactly.
  KernelScratch scratch = KernelScratch::make(96);
  const std::vector<float> zeros(96, 0.0f);
  ASSERT_TRUE(matvec_nbits_f32_simd(w, zeros, y, scratch));
  EXPECT_EQ(y, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

} // namespace
} // namespace vorn::denoise
