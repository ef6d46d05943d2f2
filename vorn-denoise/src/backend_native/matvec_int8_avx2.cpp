// The int8 product of quantized layers: activations quantized per block of 32
// to unsigned 7-bit codes, multiplied by the signed weights with exact integer
// pair sums, then scaled and accumulated with fused multiply-adds. Compiled
// for AVX2 and FMA; called only when the processor has both.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "vorn/denoise/backend_native/linear.h"
#include "matvec_int8.h"

namespace vorn::denoise {
namespace {

using int8_product::block_weights;
using int8_product::kRowsPerPass;
using int8_product::unfused_multiply_add;
using int8_product::kGroupBlocks;
using int8_product::kPassGroupBytes;
using int8_product::kPassGroupScales;
using int8_product::kPassGroupSums;
using int8_product::pass_bytes;
using int8_product::pass_layout_valid;

// Weight codes are fetched this many bytes ahead of their use: the product
// streams several megabytes per hop from beyond the core's own caches.
constexpr std::size_t kPrefetchAhead = 3072;
constexpr std::size_t kLineBytes = 64;

// Rounds half away from zero as truncation of v + copysign(0.49999997, v).
float round_half_away(float v) { return std::trunc(v + std::copysign(0.49999997f, v)); }

// The same rounding on eight values.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 round_half_away8(__m256 v) {
  const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
  const __m256 half = _mm256_or_ps(sign, _mm256_set1_ps(0.49999997f));
  return _mm256_round_ps(_mm256_add_ps(v, half), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// Largest and smallest lane of v.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline float horizontal_max(__m256 v) {
  __m128 four = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  four = _mm_max_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_max_ss(four, _mm_shuffle_ps(four, four, 1)));
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline float horizontal_min(__m256 v) {
  __m128 four = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  four = _mm_min_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_min_ss(four, _mm_shuffle_ps(four, four, 1)));
}

// Lane L: the exact integer sum of code * weight over inputs 4L .. 4L + 3.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 block_dot(__m256i activation,
                                                                       __m256i weights) {
  const __m256i pairs = _mm256_maddubs_epi16(activation, weights);
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  return _mm256_cvtepi32_ps(quads);
}

// Rows o .. o + Rows - 1 of the product, added to y. Per row: the main lanes
// gather fma(D_L, activation scale * weight scale) block by block; the
// zero-point correction (block sum times zero point times activation scale)
// is fused lane by lane over whole groups of eight blocks and summed unfused
// over the blocks left; y[o] = (main - (correction + tail)) + y[o]. The
// products of the scales are formed eight blocks at a time and each loaded
// block of activation codes serves every row of the pass. Rows are
// independent, so a row gives the same bits in a pass of four as alone.
//
// The product reads several megabytes of weights per hop from beyond the
// core's own caches, so what it reads is kept small and fetched early: with
// `kCodeSums` the block sums are formed from the 16-bit code sums and the
// scales already at hand, with the one rounding that made block_sums (2
// bytes a block instead of 4); codes, scales and sums are prefetched.
template <int Bits, std::size_t Rows, bool kCodeSums>
[[gnu::target("avx2,fma")]] void product_rows(const NBitsWeights& w, const KernelScratch& s,
                                              std::size_t o, std::span<float> y) {
  constexpr std::size_t kGroup = 8;
  using Sum = std::conditional_t<kCodeSums, std::int16_t, float>;
  const std::size_t blocks = w.blocks_per_row;
  const std::size_t block_bytes = w.block_bytes;
  const float* activation_scales = s.activation_scales.data();
  const float* block_values = s.block_values.data();
  const std::uint8_t* activation = s.activation_codes.data();
  const Sum* all_sums;
  if constexpr (kCodeSums) {
    all_sums = w.code_sums.data();
  } else {
    all_sums = w.block_sums.data();
  }
  const std::uint8_t* codes[Rows];
  const float* scales[Rows];
  const Sum* sums[Rows];
  __m256 main[Rows];
  __m256 correction[Rows];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
    codes[r] = w.codes.data() + (o + r) * blocks * block_bytes;
    scales[r] = w.scales.data() + (o + r) * blocks;
    sums[r] = all_sums + (o + r) * blocks;
    main[r] = _mm256_setzero_ps();
    correction[r] = _mm256_setzero_ps();
  }
  // The rows of a pass lie end to end, and so do their scales and sums: one
  // sweep per array that runs Rows times as fast as the blocks fetches every
  // line of the pass once, kPrefetchAhead bytes (of codes) early.
  const char* codes_ahead = reinterpret_cast<const char*>(codes[0]) + kPrefetchAhead;
  const char* scales_ahead =
      reinterpret_cast<const char*>(scales[0]) + kPrefetchAhead * sizeof(float) / block_bytes;
  const char* sums_ahead =
      reinterpret_cast<const char*>(sums[0]) + kPrefetchAhead * sizeof(Sum) / block_bytes;
  alignas(32) float m[Rows][kGroup];
  std::size_t j = 0;
  for (; j + kGroup <= blocks; j += kGroup) {
    const __m256 a_scales = _mm256_loadu_ps(activation_scales + j);
    const __m256 values = _mm256_loadu_ps(block_values + j);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 w_scales = _mm256_loadu_ps(scales[r] + j);
      _mm256_store_ps(m[r], _mm256_mul_ps(a_scales, w_scales));
      __m256 block_sums;
      if constexpr (kCodeSums) {
        block_sums = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums[r] + j)))),
                                   w_scales);
      } else {
        block_sums = _mm256_loadu_ps(sums[r] + j);
      }
      correction[r] = _mm256_fmadd_ps(block_sums, values, correction[r]);
    }
    for (std::size_t line = 0; line < Rows * kGroup * block_bytes; line += kLineBytes) {
      _mm_prefetch(codes_ahead + Rows * j * block_bytes + line, _MM_HINT_T0);
    }
    for (std::size_t line = 0; line < Rows * kGroup * sizeof(float); line += kLineBytes) {
      _mm_prefetch(scales_ahead + Rows * j * sizeof(float) + line, _MM_HINT_T0);
    }
    for (std::size_t line = 0; line < Rows * kGroup * sizeof(Sum); line += kLineBytes) {
      _mm_prefetch(sums_ahead + Rows * j * sizeof(Sum) + line, _MM_HINT_T0);
    }
#pragma GCC unroll 2
    for (std::size_t g = 0; g < kGroup; ++g) {
      const __m256i a = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(activation + (j + g) * kInt8Block));
#pragma GCC unroll 4
      for (std::size_t r = 0; r < Rows; ++r) {
        const __m256i weights = block_weights<Bits>(codes[r] + (j + g) * block_bytes);
        main[r] = _mm256_fmadd_ps(block_dot(a, weights), _mm256_broadcast_ss(&m[r][g]), main[r]);
      }
    }
  }
  float tail[Rows] = {};
  for (; j < blocks; ++j) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(activation + j * kInt8Block));
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256i weights = block_weights<Bits>(codes[r] + j * block_bytes);
      const float scale = activation_scales[j] * scales[r][j];
      main[r] = _mm256_fmadd_ps(block_dot(a, weights), _mm256_set1_ps(scale), main[r]);
      float block_sum;
      if constexpr (kCodeSums) {
        block_sum = static_cast<float>(sums[r][j]) * scales[r][j];
      } else {
        block_sum = sums[r][j];
      }
      tail[r] = unfused_multiply_add(block_sum, block_values[j], tail[r]);
    }
  }
  int8_product::finish_rows<Rows>(main, correction, tail, o, y);
}

// The pass layout's signed codes go in as the signed operand of the pair
// multiply-add, as in the rows (the flip was done at load).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 pass_block_lanes(__m256i activation,
                                                                              __m256i weights) {
  return block_dot(activation, weights);
}

#define VORN_INT8_PASS_TARGET "avx2,fma"
#include "matvec_int8_pass.inc"
#undef VORN_INT8_PASS_TARGET

template <int Bits, bool kCodeSums>
[[gnu::target("avx2,fma")]] void product(const NBitsWeights& w, const KernelScratch& s,
                                         std::size_t rows, std::span<float> y) {
  std::size_t o = 0;
  if constexpr (Bits == 8 && kCodeSums) {
    const std::size_t passes = rows / kRowsPerPass;
    if (pass_layout_valid(w, passes)) {
      const std::size_t bytes = pass_bytes(w.blocks_per_row);
      for (std::size_t p = 0; p < passes; ++p, o += kRowsPerPass) {
        product_pass(w, s, w.pass_layout.data() + p * bytes, o, y);
      }
    }
  }
  for (; o + kRowsPerPass <= rows; o += kRowsPerPass) {
    product_rows<Bits, kRowsPerPass, kCodeSums>(w, s, o, y);
  }
  for (; o < rows; ++o) product_rows<Bits, 1, kCodeSums>(w, s, o, y);
}

} // namespace

// quantize_blocks_q7 eight values at a time. The search for the extremes
// skips NaN as the scalar one does (max and min keep their second operand
// when the first is NaN); which of two equal zeros wins cannot change a
// scale, a zero point or a code. Every other step is the scalar one's
// operation lane by lane, so scales, zero points and codes are identical.
[[gnu::target("avx2,fma")]] void quantize_blocks_q7_avx2(std::span<const float> values,
                                                         std::span<std::uint8_t> codes,
                                                         std::span<float> scales,
                                                         std::span<std::int32_t> zero_points) {
  constexpr float kMaxCode = 127.0f;
  const std::size_t blocks = std::min({values.size() / kInt8Block, codes.size() / kInt8Block,
                                       scales.size(), zero_points.size()});
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* v = values.data() + b * kInt8Block;
    std::uint8_t* c = codes.data() + b * kInt8Block;
    __m256 x[4];
    __m256 mx = _mm256_set1_ps(-3.4028235e38f);
    __m256 mn = _mm256_set1_ps(3.4028235e38f);
    for (std::size_t i = 0; i < 4; ++i) {
      x[i] = _mm256_loadu_ps(v + 8 * i);
      mx = _mm256_max_ps(x[i], mx);
      mn = _mm256_min_ps(x[i], mn);
    }
    const float lo = std::min(horizontal_min(mn), 0.0f);
    const float hi = std::max(horizontal_max(mx), 0.0f);
    const float scale = (hi - lo) / kMaxCode;
    if (!(std::isfinite(scale) && scale > 0.0f)) {
      scales[b] = 1.0f;
      zero_points[b] = 0;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), _mm256_setzero_si256());
      continue;
    }
    const float zero = std::clamp(round_half_away(-lo / scale), 0.0f, kMaxCode);
    scales[b] = scale;
    zero_points[b] = static_cast<std::int32_t>(zero);
    const __m256 scale8 = _mm256_set1_ps(scale);
    const __m256 zero8 = _mm256_set1_ps(zero);
    __m256i levels[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const __m256 code = _mm256_add_ps(round_half_away8(_mm256_div_ps(x[i], scale8)), zero8);
      // max answers its second operand, 0, for a NaN code.
      const __m256 clamped =
          _mm256_min_ps(_mm256_max_ps(code, _mm256_setzero_ps()), _mm256_set1_ps(kMaxCode));
      levels[i] = _mm256_cvttps_epi32(clamped);
    }
    // Pack 32 levels to bytes; the packs work within 128-bit halves, so
    // restore the order of the 32-bit groups afterwards.
    const __m256i words = _mm256_packs_epi32(levels[0], levels[1]);
    const __m256i words2 = _mm256_packs_epi32(levels[2], levels[3]);
    const __m256i bytes = _mm256_packus_epi16(words, words2);
    const __m256i ordered =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), ordered);
  }
}

void lay_out_int8_passes(NBitsWeights& w) {
  w.pass_layout.clear();
  w.pass_layout_of = nullptr;
  const std::size_t blocks = w.blocks_per_row;
  if (w.bits != 8 || w.block != kInt8Block || w.block_bytes != kInt8Block || blocks == 0) return;
  const std::size_t rows = w.codes.size() / (blocks * kInt8Block);
  if (w.scales.size() < rows * blocks) return;
  const std::vector<std::int16_t> code_sums =
      w.code_sums.size() == w.scales.size() ? w.code_sums : nbits_code_sums(w.bits, w.block_bytes, w.codes);
  const std::size_t passes = rows / kRowsPerPass;
  w.pass_layout.resize(passes * pass_bytes(blocks));
  std::uint8_t* out = w.pass_layout.data();
  const auto put = [&out](const void* from, std::size_t bytes) {
    std::memcpy(out, from, bytes);
    out += bytes;
  };
  for (std::size_t p = 0; p < passes; ++p) {
    const std::size_t o = p * kRowsPerPass;
    std::size_t j = 0;
    const auto put_codes = [&](std::size_t row, std::size_t block) {
      const std::uint8_t* codes = w.codes.data() + (row * blocks + block) * kInt8Block;
      for (std::size_t i = 0; i < kInt8Block; ++i) *out++ = static_cast<std::uint8_t>(codes[i] ^ 0x80);
    };
    for (; j + kGroupBlocks <= blocks; j += kGroupBlocks) {
      for (std::size_t r = 0; r < kRowsPerPass; ++r) {
        put(w.scales.data() + (o + r) * blocks + j, kGroupBlocks * sizeof(float));
      }
      for (std::size_t r = 0; r < kRowsPerPass; ++r) {
        put(code_sums.data() + (o + r) * blocks + j, kGroupBlocks * sizeof(std::int16_t));
      }
      for (std::size_t g = 0; g < kGroupBlocks; ++g) {
        for (std::size_t r = 0; r < kRowsPerPass; ++r) put_codes(o + r, j + g);
      }
    }
    for (; j < blocks; ++j) {
      for (std::size_t r = 0; r < kRowsPerPass; ++r) put_codes(o + r, j);
    }
  }
  w.pass_layout_of = w.codes.data();
}

namespace int8_product {

bool prepare_activations(std::size_t blocks, std::span<const float> x, KernelScratch& s) {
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
  quantize_blocks_q7_avx2(std::span<const float>(s.padded_input).first(padded),
                          std::span(s.activation_codes).first(padded),
                          std::span(s.activation_scales).first(blocks),
                          std::span(s.activation_zero_points).first(blocks));
  if (s.block_values.size() < blocks) return false;
  for (std::size_t j = 0; j < blocks; ++j) {
    s.block_values[j] = static_cast<float>(s.activation_zero_points[j]) * s.activation_scales[j];
  }
  return true;
}

std::size_t product_rows(const NBitsWeights& w, std::span<const float> y) {
  const std::size_t blocks = w.blocks_per_row;
  return std::min({w.codes.size() / (blocks * w.block_bytes), y.size(), w.scales.size() / blocks,
                   w.block_sums.size() / blocks});
}

} // namespace int8_product

bool matvec_nbits_int8_avx2(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                            KernelScratch& s) {
  if (!int8_product::prepare_activations(w.blocks_per_row, x, s)) return false;
  if (w.blocks_per_row == 0 || w.block_bytes == 0) return true;
  const std::size_t rows = int8_product::product_rows(w, y);
  // A weight without its code sums (one built by hand) reads block_sums.
  const bool code_sums = w.code_sums.size() == w.block_sums.size();
  if (w.bits == 8) {
    code_sums ? product<8, true>(w, s, rows, y) : product<8, false>(w, s, rows, y);
  } else {
    code_sums ? product<4, true>(w, s, rows, y) : product<4, false>(w, s, rows, y);
  }
  return true;
}

} // namespace vorn::denoise
