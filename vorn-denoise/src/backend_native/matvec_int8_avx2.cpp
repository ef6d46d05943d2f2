// The int8 product of quantized layers: activations quantized per block of 32
// to unsigned 7-bit codes, multiplied by the signed weights with exact integer
// pair sums, then scaled and accumulated with fused multiply-adds. Compiled
// for AVX2 and FMA; called only when the processor has both.

#include <immintrin.h>

#include <algorithm>

#include "vorn/denoise/backend_native/linear.h"

namespace vorn::denoise {
namespace {

constexpr std::size_t kRowsPerPass = 4;

// Upper four lanes onto the lower four, then lanes two apart, then the last two.
[[gnu::target("avx2,fma")]] float reduce(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  const __m128 one = _mm_add_ss(two, _mm_shuffle_ps(two, two, 1));
  return _mm_cvtss_f32(one);
}

// The 32 weights of one block as signed bytes in input order.
[[gnu::target("avx2,fma")]] __m256i block_weights(const std::uint8_t* codes, std::uint8_t bits) {
  if (bits == 8) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
    return _mm256_xor_si256(raw, _mm256_set1_epi8(static_cast<char>(0x80)));
  }
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i low = _mm_and_si128(raw, mask);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(raw, 4), mask);
  // Input 2m is the low nibble of byte m, input 2m + 1 the high one.
  const __m256i nibbles =
      _mm256_set_m128i(_mm_unpackhi_epi8(low, high), _mm_unpacklo_epi8(low, high));
  return _mm256_sub_epi8(nibbles, _mm256_set1_epi8(8));
}

// Lane L: the exact integer sum of code * weight over inputs 4L .. 4L + 3.
[[gnu::target("avx2,fma")]] __m256 block_dot(__m256i activation, __m256i weights) {
  const __m256i pairs = _mm256_maddubs_epi16(activation, weights);
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  return _mm256_cvtepi32_ps(quads);
}

// y[o] = (main - correction) + y[o], where the correction removes the zero
// points: block sum times zero point times scale, per block.
[[gnu::target("avx2,fma")]] void finish_row(const NBitsWeights& w, const KernelScratch& s,
                                            std::size_t o, __m256 main, std::span<float> y) {
  const std::size_t blocks = w.blocks_per_row;
  const std::size_t full_groups = blocks / 8 * 8;
  __m256 correction = _mm256_setzero_ps();
  const float* sums = w.block_sums.data() + o * blocks;
  for (std::size_t j = 0; j < full_groups; j += 8) {
    correction = _mm256_fmadd_ps(_mm256_loadu_ps(sums + j),
                                 _mm256_loadu_ps(s.block_values.data() + j), correction);
  }
  float tail = 0.0f;
  for (std::size_t j = full_groups; j < blocks; ++j) {
    const float product = sums[j] * s.block_values[j];
    tail = tail + product;
  }
  y[o] = (reduce(main) - (reduce(correction) + tail)) + y[o];
}

} // namespace

[[gnu::target("avx2,fma")]] bool matvec_nbits_int8_avx2(const NBitsWeights& w,
                                                        std::span<const float> x,
                                                        std::span<float> y, KernelScratch& s) {
  const std::size_t blocks = w.blocks_per_row;
  const std::size_t padded = blocks * kInt8Block;
  if (s.padded_input.size() < padded) return false;
  const std::size_t copied = std::min(x.size(), padded);
  std::copy_n(x.begin(), copied, s.padded_input.begin());
  std::fill(s.padded_input.begin() + static_cast<std::ptrdiff_t>(copied),
            s.padded_input.begin() + static_cast<std::ptrdiff_t>(padded), 0.0f);
  if (s.activation_codes.size() < padded || s.activation_scales.size() < blocks ||
      s.activation_zero_points.size() < blocks) {
    return false;
  }
  quantize_blocks_q7(std::span<const float>(s.padded_input).first(padded),
                     std::span(s.activation_codes).first(padded),
                     std::span(s.activation_scales).first(blocks),
                     std::span(s.activation_zero_points).first(blocks));
  if (s.block_values.size() < blocks) return false;
  for (std::size_t j = 0; j < blocks; ++j) {
    s.block_values[j] = static_cast<float>(s.activation_zero_points[j]) * s.activation_scales[j];
  }
  if (blocks == 0 || w.block_bytes == 0) return true;
  const std::size_t rows =
      std::min({w.codes.size() / (blocks * w.block_bytes), y.size(), w.scales.size() / blocks,
                w.block_sums.size() / blocks});
  std::size_t o = 0;
  // Four rows share each loaded block of activation codes.
  for (; o + kRowsPerPass <= rows; o += kRowsPerPass) {
    __m256 main[kRowsPerPass] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                                 _mm256_setzero_ps()};
    for (std::size_t j = 0; j < blocks; ++j) {
      const __m256i activation = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(s.activation_codes.data() + j * kInt8Block));
      for (std::size_t r = 0; r < kRowsPerPass; ++r) {
        const std::size_t e = (o + r) * blocks + j;
        const __m256i weights = block_weights(w.codes.data() + e * w.block_bytes, w.bits);
        const float m = s.activation_scales[j] * w.scales[e];
        main[r] = _mm256_fmadd_ps(block_dot(activation, weights), _mm256_set1_ps(m), main[r]);
      }
    }
    for (std::size_t r = 0; r < kRowsPerPass; ++r) finish_row(w, s, o + r, main[r], y);
  }
  for (; o < rows; ++o) {
    __m256 main = _mm256_setzero_ps();
    for (std::size_t j = 0; j < blocks; ++j) {
      const __m256i activation = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(s.activation_codes.data() + j * kInt8Block));
      const std::size_t e = o * blocks + j;
      const __m256i weights = block_weights(w.codes.data() + e * w.block_bytes, w.bits);
      const float m = s.activation_scales[j] * w.scales[e];
      main = _mm256_fmadd_ps(block_dot(activation, weights), _mm256_set1_ps(m), main);
    }
    finish_row(w, s, o, main, y);
  }
  return true;
}

} // namespace vorn::denoise
