// The int8 product on AVX-512 VNNI: the same activation codes, integer sums,
// scales and float steps as the AVX2 build (matvec_int8_avx2.cpp), so the two
// give the same bits. What changes is how the exact integer lane sums are
// formed: one VPDPBUSD per block instead of a pair multiply-add, a widening
// add and a sign flip. It stays on 256-bit registers (AVX-512 VL): with two
// blocks per 512-bit register the extra lane extraction and the narrower
// issue of 512-bit code measured slower.
//
// An 8-bit weight code c stands for c - 128. VPDPBUSD multiplies unsigned by
// signed bytes, so the raw codes go in as the unsigned operand and the 7-bit
// activation codes as the signed one; each lane starts from -128 times the sum
// of its four activation codes, formed once per call for every row. The lane
// then holds exactly the sum of (c - 128) * code that the AVX2 build gets.
// Integer sums are exact, so only the float steps after them need to keep
// their order: each block's lanes are converted and fused into the row's
// eight accumulators block by block, as in the AVX2 build. The weights'
// block sums are formed from their 16-bit integer form (code_sums) with the
// one rounding that made block_sums, which halves what they cost to read.
// Whole passes of four rows read the pass layout, one stream as in the AVX2
// build (the same code, matvec_int8_pass.inc), with its signed codes as the
// signed operand; reading the rows' dozen streams instead cost about a sixth
// more time per hop on AVX2, where it can be measured side by side.

#include <immintrin.h>

#include <algorithm>

#include "matvec_int8.h"
#include "vorn/denoise/backend_native/linear.h"

#define VORN_VNNI_TARGET "avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma"

namespace vorn::denoise {
namespace {

using int8_product::block_weights;
using int8_product::finish_rows;
using int8_product::kRowsPerPass;
using int8_product::unfused_multiply_add;
using int8_product::kGroupBlocks;
using int8_product::kPassGroupBytes;
using int8_product::kPassGroupScales;
using int8_product::kPassGroupSums;
using int8_product::pass_bytes;
using int8_product::pass_layout_valid;

constexpr std::size_t kLanesPerBlock = 8;
constexpr std::size_t kGroup = 8; // blocks per step of the zero-point correction
// Weight codes are fetched this many bytes ahead of their use: the product
// streams several megabytes per hop from beyond the core's own caches.
constexpr std::size_t kPrefetchAhead = 3072;
constexpr std::size_t kLineBytes = 64;
constexpr auto kPrefetchHint = _MM_HINT_T0;

// lane L of block j: -128 * (a[4L] + a[4L + 1] + a[4L + 2] + a[4L + 3]).
[[gnu::target(VORN_VNNI_TARGET)]] void lane_offsets(const std::uint8_t* activation,
                                                    std::size_t blocks, std::int32_t* offsets) {
  const __m256i minus_128 = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256i a = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(activation + j * kInt8Block));
    // Unsigned 0x80 is +128; the result is negated lane by lane.
    const __m256i sums = _mm256_dpbusd_epi32(_mm256_setzero_si256(), minus_128, a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offsets + j * kLanesPerBlock),
                        _mm256_sub_epi32(_mm256_setzero_si256(), sums));
  }
}

// One block of one row: the lanes' exact integer sums as floats.
template <int Bits>
[[gnu::target(VORN_VNNI_TARGET), gnu::always_inline]] inline __m256 block_lanes(
    __m256i activation, __m256i offsets, const std::uint8_t* codes) {
  if constexpr (Bits == 8) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
    return _mm256_cvtepi32_ps(_mm256_dpbusd_epi32(offsets, raw, activation));
  } else {
    return _mm256_cvtepi32_ps(
        _mm256_dpbusd_epi32(_mm256_setzero_si256(), activation, block_weights<4>(codes)));
  }
}

// Rows o .. o + Rows - 1, added to y: the AVX2 build's passes step for step
// (see product_rows there); only the integer lanes are formed differently.
template <int Bits, std::size_t Rows>
[[gnu::target(VORN_VNNI_TARGET)]] void product_rows(const NBitsWeights& w, const KernelScratch& s,
                                                    std::size_t o, std::span<float> y) {
  const std::size_t blocks = w.blocks_per_row;
  const std::size_t block_bytes = w.block_bytes;
  const float* activation_scales = s.activation_scales.data();
  const float* block_values = s.block_values.data();
  const std::uint8_t* activation = s.activation_codes.data();
  const std::int32_t* offsets = s.activation_offsets.data();
  const std::uint8_t* codes[Rows];
  const float* scales[Rows];
  const std::int16_t* sums[Rows];
  __m256 main[Rows];
  __m256 correction[Rows];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
    codes[r] = w.codes.data() + (o + r) * blocks * block_bytes;
    scales[r] = w.scales.data() + (o + r) * blocks;
    sums[r] = w.code_sums.data() + (o + r) * blocks;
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
      reinterpret_cast<const char*>(sums[0]) + kPrefetchAhead * sizeof(std::int16_t) / block_bytes;
  alignas(32) float m[Rows][kGroup];
  std::size_t j = 0;
  for (; j + kGroup <= blocks; j += kGroup) {
    const __m256 a_scales = _mm256_loadu_ps(activation_scales + j);
    const __m256 values = _mm256_loadu_ps(block_values + j);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 w_scales = _mm256_loadu_ps(scales[r] + j);
      _mm256_store_ps(m[r], _mm256_mul_ps(a_scales, w_scales));
      // block_sums[j .. j + 7], rounded once as nbits_block_sums rounds them.
      const __m256 block_sums = _mm256_mul_ps(
          _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums[r] + j)))),
          w_scales);
      correction[r] = _mm256_fmadd_ps(block_sums, values, correction[r]);
    }
    for (std::size_t line = 0; line < Rows * kGroup * block_bytes; line += kLineBytes) {
      _mm_prefetch(codes_ahead + Rows * j * block_bytes + line, kPrefetchHint);
    }
    for (std::size_t line = 0; line < Rows * kGroup * sizeof(float); line += kLineBytes) {
      _mm_prefetch(scales_ahead + Rows * j * sizeof(float) + line, kPrefetchHint);
    }
    for (std::size_t line = 0; line < Rows * kGroup * sizeof(std::int16_t); line += kLineBytes) {
      _mm_prefetch(sums_ahead + Rows * j * sizeof(std::int16_t) + line, kPrefetchHint);
    }
#pragma GCC unroll 2
    for (std::size_t g = 0; g < kGroup; ++g) {
      const __m256i a = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(activation + (j + g) * kInt8Block));
      __m256i start = _mm256_setzero_si256();
      if constexpr (Bits == 8) {
        start = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(offsets + (j + g) * kLanesPerBlock));
      }
#pragma GCC unroll 4
      for (std::size_t r = 0; r < Rows; ++r) {
        const __m256 lanes = block_lanes<Bits>(a, start, codes[r] + (j + g) * block_bytes);
        main[r] = _mm256_fmadd_ps(lanes, _mm256_broadcast_ss(&m[r][g]), main[r]);
      }
    }
  }
  float tail[Rows] = {};
  for (; j < blocks; ++j) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(activation + j * kInt8Block));
    const __m256i start =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + j * kLanesPerBlock));
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 lanes = block_lanes<Bits>(a, start, codes[r] + j * block_bytes);
      const float scale = activation_scales[j] * scales[r][j];
      main[r] = _mm256_fmadd_ps(lanes, _mm256_set1_ps(scale), main[r]);
      const float block_sum = static_cast<float>(sums[r][j]) * scales[r][j];
      tail[r] = unfused_multiply_add(block_sum, block_values[j], tail[r]);
    }
  }
  finish_rows<Rows>(main, correction, tail, o, y);
}

// The pass layout's codes are signed already, so they go in as the signed
// operand and the activation codes as the unsigned one: no lane offsets.
[[gnu::target(VORN_VNNI_TARGET), gnu::always_inline]] inline __m256 pass_block_lanes(__m256i activation,
                                                                                   __m256i weights) {
  return _mm256_cvtepi32_ps(_mm256_dpbusd_epi32(_mm256_setzero_si256(), activation, weights));
}

#define VORN_INT8_PASS_TARGET VORN_VNNI_TARGET
#include "matvec_int8_pass.inc"
#undef VORN_INT8_PASS_TARGET

template <int Bits>
[[gnu::target(VORN_VNNI_TARGET)]] void product(const NBitsWeights& w, const KernelScratch& s,
                                               std::size_t rows, std::span<float> y) {
  std::size_t o = 0;
  if constexpr (Bits == 8) {
    // Whole passes of four rows read the one stream of the pass layout.
    const std::size_t passes = rows / kRowsPerPass;
    if (pass_layout_valid(w, passes)) {
      const std::size_t bytes = pass_bytes(w.blocks_per_row);
      for (std::size_t p = 0; p < passes; ++p, o += kRowsPerPass) {
        product_pass(w, s, w.pass_layout.data() + p * bytes, o, y);
      }
    }
  }
  for (; o + kRowsPerPass <= rows; o += kRowsPerPass) product_rows<Bits, kRowsPerPass>(w, s, o, y);
  for (; o < rows; ++o) product_rows<Bits, 1>(w, s, o, y);
}

} // namespace

bool matvec_nbits_int8_vnni(const NBitsWeights& w, std::span<const float> x, std::span<float> y,
                            KernelScratch& s) {
  const std::size_t blocks = w.blocks_per_row;
  if (!int8_product::prepare_activations(blocks, x, s)) return false;
  if (s.activation_offsets.size() < blocks * kLanesPerBlock) return false;
  if (blocks == 0 || w.block_bytes == 0) return true;
  lane_offsets(s.activation_codes.data(), blocks, s.activation_offsets.data());
  const std::size_t rows =
      std::min(int8_product::product_rows(w, y), w.code_sums.size() / blocks);
  if (w.bits == 8) {
    product<8>(w, s, rows, y);
  } else {
    product<4>(w, s, rows, y);
  }
  return true;
}

} // namespace vorn::denoise
