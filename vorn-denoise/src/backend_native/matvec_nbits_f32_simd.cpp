#include "vorn/denoise/backend_native/matvec_nbits_f32_simd.h"

#include <immintrin.h>

#include <algorithm>

#include "vorn/denoise/backend_native/cpu_features.h"

// Lane sums must round the product and the sum apart, as the scalar kernel
// does, so no contraction into fused multiply-adds.
#pragma GCC optimize("fp-contract=off")

namespace vorn::denoise {
namespace {

constexpr std::size_t kLanes = 8;

// Scratch preparation shared with the scalar kernel: padded input, block
// sums in input order, and the even/odd split for 4-bit codes. False when a
// buffer is short.
bool prepare(const NBitsWeights& w, std::span<const float> x, KernelScratch& s) {
  const std::size_t padded = w.blocks_per_row * w.block;
  if (s.padded_input.size() < padded || s.block_values.size() < w.blocks_per_row) return false;
  const std::size_t copied = std::min(x.size(), padded);
  std::copy_n(x.begin(), copied, s.padded_input.begin());
  std::fill(s.padded_input.begin() + static_cast<std::ptrdiff_t>(copied),
            s.padded_input.begin() + static_cast<std::ptrdiff_t>(padded), 0.0f);
  for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < w.block; ++i) sum += s.padded_input[j * w.block + i];
    s.block_values[j] = sum;
  }
  if (w.bits == 4) {
    if (s.even_inputs.size() < padded / 2 || s.odd_inputs.size() < padded / 2) return false;
    for (std::size_t m = 0; m < padded / 2; ++m) {
      s.even_inputs[m] = s.padded_input[2 * m];
      s.odd_inputs[m] = s.padded_input[2 * m + 1];
    }
  }
  return true;
}

std::size_t row_count(const NBitsWeights& w, std::span<float> y) {
  const std::size_t row_bytes = w.blocks_per_row * w.block_bytes;
  if (row_bytes == 0 || w.blocks_per_row == 0) return 0;
  return std::min({w.codes.size() / row_bytes, y.size(), w.scales.size() / w.blocks_per_row});
}

// Lanes 0..7 added in order, then the block's term, as the scalar kernel.
[[gnu::always_inline]] inline float finish_block(const float (&lanes)[kLanes], float acc, float block_value, float offset,
                          float scale) {
  float dot = lanes[0];
  for (std::size_t p = 1; p < kLanes; ++p) dot += lanes[p];
  return acc + (dot - block_value * offset) * scale;
}

// Eight codes (bytes) as two groups of four floats.
[[gnu::always_inline]] inline void widen8_sse2(__m128i bytes, __m128& low, __m128& high) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_unpacklo_epi8(bytes, zero);
  low = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
  high = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero));
}

// The eight lane sums of one row's block j, as lanes 0..3 and 4..7.
[[gnu::always_inline]] inline void block_lanes_sse2(const NBitsWeights& w, const KernelScratch& s,
                                                    std::size_t o, std::size_t j, __m128& lo,
                                                    __m128& hi) {
  const std::uint8_t* codes = w.codes.data() + (o * w.blocks_per_row + j) * w.block_bytes;
  const __m128i nibble = _mm_set1_epi8(0x0F);
  lo = _mm_setzero_ps();
  hi = _mm_setzero_ps();
  for (std::size_t g = 0; g < w.block_bytes; g += kLanes) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + g));
    if (w.bits == 8) {
      const float* in = s.padded_input.data() + j * w.block + g;
      __m128 c_lo;
      __m128 c_hi;
      widen8_sse2(raw, c_lo, c_hi);
      lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(in), c_lo));
      hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(in + 4), c_hi));
    } else {
      const std::size_t m = j * w.block_bytes + g;
      __m128 e_lo;
      __m128 e_hi;
      __m128 o_lo;
      __m128 o_hi;
      widen8_sse2(_mm_and_si128(raw, nibble), e_lo, e_hi);
      widen8_sse2(_mm_and_si128(_mm_srli_epi16(raw, 4), nibble), o_lo, o_hi);
      const float* even = s.even_inputs.data() + m;
      const float* odd = s.odd_inputs.data() + m;
      // (odd x high nibble) + (even x low nibble), that pair first.
      const __m128 pair_lo = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(odd), o_lo),
                                        _mm_mul_ps(_mm_loadu_ps(even), e_lo));
      const __m128 pair_hi = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(odd + 4), o_hi),
                                        _mm_mul_ps(_mm_loadu_ps(even + 4), e_hi));
      lo = _mm_add_ps(lo, pair_lo);
      hi = _mm_add_ps(hi, pair_hi);
    }
  }
}

// The same with the eight lanes in one 256-bit register.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void block_lanes_avx2(
    const NBitsWeights& w, const KernelScratch& s, std::size_t o, std::size_t j, __m128& lo,
    __m128& hi) {
  const std::uint8_t* codes = w.codes.data() + (o * w.blocks_per_row + j) * w.block_bytes;
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t g = 0; g < w.block_bytes; g += kLanes) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + g));
    if (w.bits == 8) {
      const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
      const __m256 in = _mm256_loadu_ps(s.padded_input.data() + j * w.block + g);
      lanes = _mm256_add_ps(lanes, _mm256_mul_ps(in, c));
    } else {
      const std::size_t m = j * w.block_bytes + g;
      const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_and_si128(raw, nibble)));
      const __m256 high = _mm256_cvtepi32_ps(
          _mm256_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(raw, 4), nibble)));
      const __m256 pair =
          _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s.odd_inputs.data() + m), high),
                        _mm256_mul_ps(_mm256_loadu_ps(s.even_inputs.data() + m), low));
      lanes = _mm256_add_ps(lanes, pair);
    }
  }
  lo = _mm256_castps256_ps128(lanes);
  hi = _mm256_extractf128_ps(lanes, 1);
}

// The in-order lane sum and the block term of one row, as the scalar kernel.
[[gnu::always_inline]] inline float finish_one(__m128 lo, __m128 hi, float acc,
                                               const NBitsWeights& w, const KernelScratch& s,
                                               std::size_t o, std::size_t j, float offset) {
  float lanes[kLanes];
  _mm_storeu_ps(lanes, lo);
  _mm_storeu_ps(lanes + 4, hi);
  return finish_block(lanes, acc, s.block_values[j], offset, w.scales[o * w.blocks_per_row + j]);
}

bool kernel_sse2(const NBitsWeights& w, std::span<float> y, KernelScratch& s) {
  const float offset = w.bits == 4 ? 8.0f : 128.0f;
  const std::size_t rows = row_count(w, y);
  std::size_t o = 0;
  // Two rows side by side: their in-order lane sums are independent chains.
  for (; o + 2 <= rows; o += 2) {
    float acc0 = y[o];
    float acc1 = y[o + 1];
    for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
      __m128 lo0;
      __m128 hi0;
      __m128 lo1;
      __m128 hi1;
      block_lanes_sse2(w, s, o, j, lo0, hi0);
      block_lanes_sse2(w, s, o + 1, j, lo1, hi1);
      acc0 = finish_one(lo0, hi0, acc0, w, s, o, j, offset);
      acc1 = finish_one(lo1, hi1, acc1, w, s, o + 1, j, offset);
    }
    y[o] = acc0;
    y[o + 1] = acc1;
  }
  for (; o < rows; ++o) {
    float acc = y[o];
    for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
      __m128 lo;
      __m128 hi;
      block_lanes_sse2(w, s, o, j, lo, hi);
      acc = finish_one(lo, hi, acc, w, s, o, j, offset);
    }
    y[o] = acc;
  }
  return true;
}

[[gnu::target("avx2")]] bool kernel_avx2(const NBitsWeights& w, std::span<float> y,
                                         KernelScratch& s) {
  const float offset = w.bits == 4 ? 8.0f : 128.0f;
  const std::size_t rows = row_count(w, y);
  std::size_t o = 0;
  // Two rows side by side: their in-order lane sums are independent chains.
  for (; o + 2 <= rows; o += 2) {
    float acc0 = y[o];
    float acc1 = y[o + 1];
    for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
      __m128 lo0;
      __m128 hi0;
      __m128 lo1;
      __m128 hi1;
      block_lanes_avx2(w, s, o, j, lo0, hi0);
      block_lanes_avx2(w, s, o + 1, j, lo1, hi1);
      acc0 = finish_one(lo0, hi0, acc0, w, s, o, j, offset);
      acc1 = finish_one(lo1, hi1, acc1, w, s, o + 1, j, offset);
    }
    y[o] = acc0;
    y[o + 1] = acc1;
  }
  for (; o < rows; ++o) {
    float acc = y[o];
    for (std::size_t j = 0; j < w.blocks_per_row; ++j) {
      __m128 lo;
      __m128 hi;
      block_lanes_avx2(w, s, o, j, lo, hi);
      acc = finish_one(lo, hi, acc, w, s, o, j, offset);
    }
    y[o] = acc;
  }
  return true;
}

bool use_avx2(KernelBuild build) {
  switch (build) {
    case KernelBuild::baseline:
      return false;
    case KernelBuild::avx2:
    case KernelBuild::avx512:
    case KernelBuild::automatic:
      break;
  }
  // The AVX2 build runs only where the processor has it, whatever was asked.
  return has_avx2_fma();
}

} // namespace

bool matvec_nbits_f32_simd(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                           KernelScratch& scratch, KernelBuild build) {
  if (w.block_bytes % kLanes != 0) return matvec_nbits_f32_scalar(w, x, y, scratch, build);
  if (!prepare(w, x, scratch)) return false;
  return use_avx2(build) ? kernel_avx2(w, y, scratch) : kernel_sse2(w, y, scratch);
}

} // namespace vorn::denoise
