#include "vorn/denoise/backend_native/freq_conv_simd.h"

#include <immintrin.h>

#include <algorithm>

#include "vorn/denoise/backend_native/cpu_features.h"

// Products and sums round apart, as in the sweeping kernel.
#pragma GCC optimize("fp-contract=off")

namespace vorn::denoise {
namespace {

constexpr std::size_t kChunk = 8;     // positions per register block (SSE2, AVX2)
constexpr std::size_t kChannels = 4;  // output channels per register block (SSE2, AVX2)


// The three tap sources of one input channel and where each tap applies.
struct Taps {
  const float* left;    // tap 0 reads left[m - 1]
  const float* centre;  // tap 1 reads centre[m]
  const float* right;   // tap 2 reads right[m]
  std::size_t left_from, left_to;
  std::size_t centre_from, centre_to;
  std::size_t right_from, right_to;
};

struct Geometry {
  const float* input;  // stride 1: the input; stride 2: the even/odd scratch
  std::size_t bins;
  std::size_t out_bins;
  std::size_t stride;
  std::size_t cin;

  [[nodiscard]] Taps taps(std::size_t j) const {
    if (stride == 1) {
      const float* x = input + j * bins;
      const std::size_t centred = std::min(bins, out_bins);
      const std::size_t right_to = bins > 1 ? std::min(bins - 1, out_bins) : 0;
      return {x, x, x + 1, 1, centred, 0, centred, 0, right_to};
    }
    const float* even = input + j * 2 * out_bins;
    const float* odd = even + out_bins;
    return {odd, even, odd, 1, out_bins, 0, out_bins, 0, out_bins};
  }
};

// Positions where all three taps apply for every input channel.
void interior(const Geometry& g, std::size_t& from, std::size_t& to) {
  const Taps t = g.taps(0);
  from = std::max({t.left_from, t.centre_from, t.right_from});
  to = std::min({t.left_to, t.centre_to, t.right_to});
  if (to < from) to = from;
}

[[gnu::always_inline]] inline float prelu(float v, float slope) { return v > 0.0f ? v : v * slope; }

// One output value the plain way, with the per-tap ranges.
[[gnu::always_inline]] inline float one_value(const FreqConv& layer, const Geometry& g,
                                              std::size_t k, std::size_t m) {
  float v = layer.bias[k];
  for (std::size_t j = 0; j < g.cin; ++j) {
    const float* w = layer.weights.data() + (k * g.cin + j) * 3;
    const Taps t = g.taps(j);
    if (m >= t.left_from && m < t.left_to) v = v + w[0] * t.left[m - 1];
    if (m >= t.centre_from && m < t.centre_to) v = v + w[1] * t.centre[m];
    if (m >= t.right_from && m < t.right_to) v = v + w[2] * t.right[m];
  }
  return prelu(v, layer.slope[k]);
}

// kChannels x kChunk outputs held in registers over all input channels: two
// 128-bit registers per output channel in the baseline build. Each value adds
// bias, then per input channel tap 0, 1, 2, every product rounded apart.
[[gnu::always_inline]] inline void block_sse2(const FreqConv& layer, const Geometry& g,
                                              std::size_t k0, std::size_t m0, float* output) {
  __m128 lo[kChannels];
  __m128 hi[kChannels];
  for (std::size_t r = 0; r < kChannels; ++r) {
    lo[r] = _mm_set1_ps(layer.bias[k0 + r]);
    hi[r] = lo[r];
  }
  for (std::size_t j = 0; j < g.cin; ++j) {
    const Taps t = g.taps(j);
    const __m128 a0l = _mm_loadu_ps(t.left + m0 - 1);
    const __m128 a0h = _mm_loadu_ps(t.left + m0 + 3);
    const __m128 a1l = _mm_loadu_ps(t.centre + m0);
    const __m128 a1h = _mm_loadu_ps(t.centre + m0 + 4);
    const __m128 a2l = _mm_loadu_ps(t.right + m0);
    const __m128 a2h = _mm_loadu_ps(t.right + m0 + 4);
    for (std::size_t r = 0; r < kChannels; ++r) {
      const float* w = layer.weights.data() + ((k0 + r) * g.cin + j) * 3;
      const __m128 w0 = _mm_set1_ps(w[0]);
      const __m128 w1 = _mm_set1_ps(w[1]);
      const __m128 w2 = _mm_set1_ps(w[2]);
      lo[r] = _mm_add_ps(_mm_add_ps(_mm_add_ps(lo[r], _mm_mul_ps(w0, a0l)), _mm_mul_ps(w1, a1l)),
                         _mm_mul_ps(w2, a2l));
      hi[r] = _mm_add_ps(_mm_add_ps(_mm_add_ps(hi[r], _mm_mul_ps(w0, a0h)), _mm_mul_ps(w1, a1h)),
                         _mm_mul_ps(w2, a2h));
    }
  }
  for (std::size_t r = 0; r < kChannels; ++r) {
    // PReLU: values not above zero (NaN included) take the slope.
    const __m128 slope = _mm_set1_ps(layer.slope[k0 + r]);
    float* y = output + (k0 + r) * g.out_bins + m0;
    const __m128 zero = _mm_setzero_ps();
    const __m128 pos_lo = _mm_cmpgt_ps(lo[r], zero);
    const __m128 pos_hi = _mm_cmpgt_ps(hi[r], zero);
    _mm_storeu_ps(y, _mm_or_ps(_mm_and_ps(pos_lo, lo[r]),
                               _mm_andnot_ps(pos_lo, _mm_mul_ps(lo[r], slope))));
    _mm_storeu_ps(y + 4, _mm_or_ps(_mm_and_ps(pos_hi, hi[r]),
                                   _mm_andnot_ps(pos_hi, _mm_mul_ps(hi[r], slope))));
  }
}

// The same with one 256-bit register per output channel.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void block_avx2(const FreqConv& layer,
                                                                      const Geometry& g,
                                                                      std::size_t k0,
                                                                      std::size_t m0,
                                                                      float* output) {
  __m256 acc[kChannels];
  for (std::size_t r = 0; r < kChannels; ++r) acc[r] = _mm256_set1_ps(layer.bias[k0 + r]);
  for (std::size_t j = 0; j < g.cin; ++j) {
    const Taps t = g.taps(j);
    const __m256 a0 = _mm256_loadu_ps(t.left + m0 - 1);
    const __m256 a1 = _mm256_loadu_ps(t.centre + m0);
    const __m256 a2 = _mm256_loadu_ps(t.right + m0);
    for (std::size_t r = 0; r < kChannels; ++r) {
      const float* w = layer.weights.data() + ((k0 + r) * g.cin + j) * 3;
      __m256 v = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_set1_ps(w[0]), a0));
      v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(w[1]), a1));
      acc[r] = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(w[2]), a2));
    }
  }
  for (std::size_t r = 0; r < kChannels; ++r) {
    const __m256 positive = _mm256_cmp_ps(acc[r], _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 scaled = _mm256_mul_ps(acc[r], _mm256_set1_ps(layer.slope[k0 + r]));
    _mm256_storeu_ps(output + (k0 + r) * g.out_bins + m0,
                     _mm256_blendv_ps(scaled, acc[r], positive));
  }
}

// Eight output channels of sixteen positions, one 512-bit register each:
// twice the work per instruction and twice the independent chains of the
// AVX2 block, the same operations per value. `lanes` (1..16) positions are
// read and written; the others are neither.
[[gnu::target("avx512f")]] [[gnu::always_inline]] inline void block_avx512(
    const FreqConv& layer, const Geometry& g, std::size_t k0, std::size_t m0, float* output,
    __mmask16 lanes) {
  constexpr std::size_t kWideChannels = 8;
  __m512 acc[kWideChannels];
  for (std::size_t r = 0; r < kWideChannels; ++r) acc[r] = _mm512_set1_ps(layer.bias[k0 + r]);
  const std::size_t row = g.cin * 3;
  for (std::size_t j = 0; j < g.cin; ++j) {
    const Taps t = g.taps(j);
    const __m512 a0 = _mm512_maskz_loadu_ps(lanes, t.left + m0 - 1);
    const __m512 a1 = _mm512_maskz_loadu_ps(lanes, t.centre + m0);
    const __m512 a2 = _mm512_maskz_loadu_ps(lanes, t.right + m0);
    const float* w = layer.weights.data() + k0 * row + j * 3;
    for (std::size_t r = 0; r < kWideChannels; ++r) {
      __m512 v = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_set1_ps(w[r * row]), a0));
      v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(w[r * row + 1]), a1));
      acc[r] = _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(w[r * row + 2]), a2));
    }
  }
  for (std::size_t r = 0; r < kWideChannels; ++r) {
    const __mmask16 positive = _mm512_cmp_ps_mask(acc[r], _mm512_setzero_ps(), _CMP_GT_OQ);
    const __m512 scaled = _mm512_mul_ps(acc[r], _mm512_set1_ps(layer.slope[k0 + r]));
    _mm512_mask_storeu_ps(output + (k0 + r) * g.out_bins + m0, lanes,
                          _mm512_mask_blend_ps(positive, scaled, acc[r]));
  }
}

// Chunks of `chunk` positions, sixteen or fewer (masked).
struct BlockAvx512 {
  static constexpr std::size_t kChunk = 16;
  static constexpr std::size_t kChannels = 8;
  [[gnu::target("avx512f")]] static void run(const FreqConv& layer, const Geometry& g,
                                             std::size_t k0, std::size_t m0, float* output,
                                             std::size_t chunk) {
    const auto lanes = static_cast<__mmask16>((1u << chunk) - 1);
    block_avx512(layer, g, k0, m0, output, lanes);
  }
};

struct BlockSse2 {
  static constexpr std::size_t kChunk = vorn::denoise::kChunk;
  static constexpr std::size_t kChannels = vorn::denoise::kChannels;
  static void run(const FreqConv& layer, const Geometry& g, std::size_t k0, std::size_t m0,
                  float* output, std::size_t /*chunk: always kChunk*/) {
    block_sse2(layer, g, k0, m0, output);
  }
};

struct BlockAvx2 {
  static constexpr std::size_t kChunk = vorn::denoise::kChunk;
  static constexpr std::size_t kChannels = vorn::denoise::kChannels;
  [[gnu::target("avx2")]] static void run(const FreqConv& layer, const Geometry& g,
                                          std::size_t k0, std::size_t m0, float* output,
                                          std::size_t /*chunk: always kChunk*/) {
    block_avx2(layer, g, k0, m0, output);
  }
};

// Output position m of channels k0 .. k0 + kEdgeChannels - 1, side by side:
// each value is one_value's chain (bias, then per input channel the taps that
// apply there), the chains of the channels interleaved so that they overlap.
constexpr std::size_t kEdgeChannels = 8;

[[gnu::always_inline]] inline void edge_values(const FreqConv& layer, const Geometry& g,
                                               std::size_t k0, std::size_t m, float* output) {
  const Taps t0 = g.taps(0);
  const bool left = m >= t0.left_from && m < t0.left_to;
  const bool centre = m >= t0.centre_from && m < t0.centre_to;
  const bool right = m >= t0.right_from && m < t0.right_to;
  float acc[kEdgeChannels];
  for (std::size_t r = 0; r < kEdgeChannels; ++r) acc[r] = layer.bias[k0 + r];
  const std::size_t row = g.cin * 3;
  const float* w = layer.weights.data() + k0 * row;
  for (std::size_t j = 0; j < g.cin; ++j, w += 3) {
    const Taps t = g.taps(j);
    if (left) {
      const float x = t.left[m - 1];
      for (std::size_t r = 0; r < kEdgeChannels; ++r) acc[r] = acc[r] + w[r * row] * x;
    }
    if (centre) {
      const float x = t.centre[m];
      for (std::size_t r = 0; r < kEdgeChannels; ++r) acc[r] = acc[r] + w[r * row + 1] * x;
    }
    if (right) {
      const float x = t.right[m];
      for (std::size_t r = 0; r < kEdgeChannels; ++r) acc[r] = acc[r] + w[r * row + 2] * x;
    }
  }
  for (std::size_t r = 0; r < kEdgeChannels; ++r) {
    output[(k0 + r) * g.out_bins + m] = prelu(acc[r], layer.slope[k0 + r]);
  }
}

// Positions [from, to) of channels [0, channel_blocks) by register blocks of
// `chunk` positions; everything else one value or one edge column at a time.
template <class Block>
[[gnu::always_inline]] inline void conv_blocks(const FreqConv& layer, const Geometry& g,
                                               std::size_t channels, std::size_t from,
                                               std::size_t to, float* output,
                                               std::size_t chunk = Block::kChunk) {
  // Whole chunks from the start of the interior, and one more ending at its
  // end when a part is left: it recomputes some values, which come out the
  // same.
  const bool chunked = to - from >= chunk;
  const std::size_t chunks = chunked ? (to - from) / chunk : 0;
  const bool tail = chunked && (to - from) % chunk != 0;
  const std::size_t blocked_to = chunked ? to : from;
  const std::size_t channel_blocks = channels / Block::kChannels * Block::kChannels;
  for (std::size_t k0 = 0; k0 < channel_blocks; k0 += Block::kChannels) {
    for (std::size_t c = 0; c < chunks; ++c) Block::run(layer, g, k0, from + c * chunk, output, chunk);
    if (tail) Block::run(layer, g, k0, to - chunk, output, chunk);
  }
  const std::size_t edge_blocks = channel_blocks / kEdgeChannels * kEdgeChannels;
  for (std::size_t m = 0; m < g.out_bins; ++m) {
    if (m >= from && m < blocked_to) continue;
    for (std::size_t k0 = 0; k0 < edge_blocks; k0 += kEdgeChannels) {
      edge_values(layer, g, k0, m, output);
    }
    for (std::size_t k = edge_blocks; k < channel_blocks; ++k) {
      output[k * g.out_bins + m] = one_value(layer, g, k, m);
    }
  }
  for (std::size_t k = channel_blocks; k < channels; ++k) {
    for (std::size_t m = 0; m < g.out_bins; ++m) output[k * g.out_bins + m] = one_value(layer, g, k, m);
  }
}

template <class Block>
[[gnu::always_inline]] inline void conv_body(const FreqConv& layer, const Geometry& g,
                                             std::size_t channels, float* output) {
  std::size_t from = 0;
  std::size_t to = 0;
  interior(g, from, to);
  conv_blocks<Block>(layer, g, channels, from, to, output);
}

void conv_baseline(const FreqConv& layer, const Geometry& g, std::size_t channels, float* output) {
  conv_body<BlockSse2>(layer, g, channels, output);
}

[[gnu::target("avx2")]] void conv_avx2(const FreqConv& layer, const Geometry& g,
                                       std::size_t channels, float* output) {
  conv_body<BlockAvx2>(layer, g, channels, output);
}

// An interior of 8 to 15 positions is one masked chunk; a shorter one has no
// whole block and goes to the AVX2 build's edge path.
[[gnu::target("avx512f")]] void conv_avx512(const FreqConv& layer, const Geometry& g,
                                            std::size_t channels, float* output) {
  std::size_t from = 0;
  std::size_t to = 0;
  interior(g, from, to);
  const std::size_t count = to - from;
  if (count >= BlockAvx512::kChunk) {
    conv_blocks<BlockAvx512>(layer, g, channels, from, to, output);
  } else if (count >= kChunk) {
    conv_blocks<BlockAvx512>(layer, g, channels, from, to, output, count);
  } else {
    conv_blocks<BlockAvx2>(layer, g, channels, from, to, output);
  }
}

// A build runs only where the processor has it, whatever was asked.
KernelBuild chosen(KernelBuild build) {
  const CpuLevel level = cpu_level();
  if (build == KernelBuild::baseline || level < CpuLevel::avx2) return KernelBuild::baseline;
  if (build == KernelBuild::avx2 || level < CpuLevel::avx512_vnni) return KernelBuild::avx2;
  return KernelBuild::avx512;
}

} // namespace

bool freq_conv_simd(const FreqConv& layer, std::span<const float> input, std::size_t bins,
                    std::size_t out_bins, std::span<float> output, std::span<float> scratch,
                    KernelBuild build) {
  const std::size_t cin = layer.cin;
  if (bins == 0 || out_bins == 0 || cin == 0 || (layer.stride != 1 && layer.stride != 2) ||
      input.size() / bins < cin) {
    return false;
  }
  Geometry g{input.data(), bins, out_bins, layer.stride, cin};
  if (layer.stride == 2) {
    if (scratch.size() / 2 / out_bins < cin) return false;
    for (std::size_t j = 0; j < cin; ++j) {
      const float* x = input.data() + j * bins;
      float* even = scratch.data() + j * 2 * out_bins;
      float* odd = even + out_bins;
      for (std::size_t m = 0; m < out_bins; ++m) {
        even[m] = 2 * m < bins ? x[2 * m] : 0.0f;
        odd[m] = 2 * m + 1 < bins ? x[2 * m + 1] : 0.0f;
      }
    }
    g.input = scratch.data();
  }
  const std::size_t channels =
      std::min({layer.cout, layer.bias.size(), layer.slope.size(), layer.weights.size() / (3 * cin),
                output.size() / out_bins});
  switch (chosen(build)) {
    case KernelBuild::avx512:
      conv_avx512(layer, g, channels, output.data());
      break;
    case KernelBuild::avx2:
    case KernelBuild::automatic:
      conv_avx2(layer, g, channels, output.data());
      break;
    case KernelBuild::baseline:
      conv_baseline(layer, g, channels, output.data());
      break;
  }
  return true;
}

} // namespace vorn::denoise
