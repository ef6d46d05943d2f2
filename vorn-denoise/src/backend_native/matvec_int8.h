#pragma once

// Internal to the int8 product: the steps its AVX2 and AVX-512 VNNI builds
// share, so that both read the same activation codes and reduce their lanes
// with the same additions in the same order (and so give the same bits).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/denoise/backend_native/linear.h"

namespace vorn::denoise::int8_product {

inline constexpr std::size_t kRowsPerPass = 4;

// The bytes of one pass of four rows in the pass layout: per group of eight
// blocks the scales (4 x 8 floats), the code sums (4 x 8), the codes (8 x 4
// blocks); then four blocks' codes for each block after the last group.
inline constexpr std::size_t kGroupBlocks = 8;
inline constexpr std::size_t kPassGroupScales = kRowsPerPass * kGroupBlocks * sizeof(float);
inline constexpr std::size_t kPassGroupSums = kRowsPerPass * kGroupBlocks * sizeof(std::int16_t);
inline constexpr std::size_t kPassGroupBytes = kPassGroupScales + kPassGroupSums + kGroupBlocks * kRowsPerPass * kInt8Block;

inline std::size_t pass_bytes(std::size_t blocks) {
  return blocks / kGroupBlocks * kPassGroupBytes + blocks % kGroupBlocks * kRowsPerPass * kInt8Block;
}

// Whether w's pass layout is its codes' own and holds `passes` passes.
inline bool pass_layout_valid(const NBitsWeights& w, std::size_t passes) {
  return w.pass_layout_of != nullptr && w.pass_layout_of == w.codes.data() && w.bits == 8 &&
         w.block == kInt8Block && w.code_sums.size() == w.scales.size() &&
         w.pass_layout.size() >= passes * pass_bytes(w.blocks_per_row);
}

// Pads x to whole blocks, quantizes it to 7-bit codes per block of 32 and
// fills the per-block zero-point values; false when a scratch buffer is too
// short. `blocks` is the layer's blocks per row.
[[nodiscard]] bool prepare_activations(std::size_t blocks, std::span<const float> x,
                                       KernelScratch& s);

// Rows the product may write: bounded by the codes, y, scales and sums.
[[nodiscard]] std::size_t product_rows(const NBitsWeights& w, std::span<const float> y);

// Upper four lanes onto the lower four, then lanes two apart, then the last two.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline float reduce(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  const __m128 one = _mm_add_ss(two, _mm_shuffle_ps(two, two, 1));
  return _mm_cvtss_f32(one);
}

// Upper four lanes onto the lower four of each of four rows, then the same
// reduction as `reduce` done for the four rows side by side (after a
// transpose, column i holds lane i of every row): the same additions in the
// same order.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 reduce4(
    const __m256 (&v)[kRowsPerPass]) {
  __m128 f0 = _mm_add_ps(_mm256_castps256_ps128(v[0]), _mm256_extractf128_ps(v[0], 1));
  __m128 f1 = _mm_add_ps(_mm256_castps256_ps128(v[1]), _mm256_extractf128_ps(v[1], 1));
  __m128 f2 = _mm_add_ps(_mm256_castps256_ps128(v[2]), _mm256_extractf128_ps(v[2], 1));
  __m128 f3 = _mm_add_ps(_mm256_castps256_ps128(v[3]), _mm256_extractf128_ps(v[3], 1));
  _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
  return _mm_add_ps(_mm_add_ps(f0, f2), _mm_add_ps(f1, f3));
}

// acc + a * b with the product rounded first. Written with the scalar
// intrinsics because the compiler may fuse a plain a * b + acc in this
// FMA-enabled code.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline float unfused_multiply_add(float a, float b,
                                                                                  float acc) {
  return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(acc), _mm_mul_ss(_mm_set_ss(a), _mm_set_ss(b))));
}

// The 32 weights of one block as signed bytes in input order.
template <int Bits>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i block_weights(
    const std::uint8_t* codes) {
  if constexpr (Bits == 8) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
    return _mm256_xor_si256(raw, _mm256_set1_epi8(static_cast<char>(0x80)));
  } else {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_and_si128(raw, mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(raw, 4), mask);
    // Input 2m is the low nibble of byte m, input 2m + 1 the high one.
    const __m256i nibbles =
        _mm256_set_m128i(_mm_unpackhi_epi8(low, high), _mm_unpacklo_epi8(low, high));
    return _mm256_sub_epi8(nibbles, _mm256_set1_epi8(8));
  }
}

// The final step of a pass: y[o + r] = (main - (correction + tail)) + y[o + r].
template <std::size_t Rows>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void finish_rows(
    const __m256 (&main)[Rows], const __m256 (&correction)[Rows], const float (&tail)[Rows],
    std::size_t o, std::span<float> y) {
  if constexpr (Rows == kRowsPerPass) {
    const __m128 total = _mm_add_ps(reduce4(correction), _mm_loadu_ps(tail));
    const __m128 result =
        _mm_add_ps(_mm_sub_ps(reduce4(main), total), _mm_loadu_ps(y.data() + o));
    _mm_storeu_ps(y.data() + o, result);
  } else {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      y[o + r] = (reduce(main[r]) - (reduce(correction[r]) + tail[r])) + y[o + r];
    }
  }
}

} // namespace vorn::denoise::int8_product

namespace vorn::denoise {

// The two builds of matvec_nbits_int8 (block 32 only; the caller checks the
// processor): the same arguments, checks and bits.
[[nodiscard]] bool matvec_nbits_int8_avx2(const NBitsWeights& w, std::span<const float> x,
                                          std::span<float> y, KernelScratch& scratch);
[[nodiscard]] bool matvec_nbits_int8_vnni(const NBitsWeights& w, std::span<const float> x,
                                          std::span<float> y, KernelScratch& scratch);

void quantize_blocks_q7_avx2(std::span<const float> values, std::span<std::uint8_t> codes,
                             std::span<float> scales, std::span<std::int32_t> zero_points);

} // namespace vorn::denoise
