#include "vorn/denoise/backend_native/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/freq_conv_simd.h"

// The bodies below are written once and compiled twice, for the baseline and
// for AVX2+FMA. GCC would contract a * b + c into a fused multiply-add in the
// AVX2 build only; with contraction off both builds round every product and
// every sum and agree bit for bit.
#pragma GCC optimize("fp-contract=off")

namespace vorn::denoise {
namespace {

constexpr float kExpLow = -87.0f;
constexpr float kExpHigh = 88.0f;
constexpr float kLog2e = 1.44269502f;
constexpr float kRoundMagic = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = 0.000212194442f;
constexpr float kP0 = 0.000198756912f;
constexpr float kP1 = 0.00139819994f;
constexpr float kP2 = 0.00833345205f;
constexpr float kP3 = 0.0416657962f;
constexpr float kP4 = 0.166666657f;
constexpr float kP5 = 0.5f;
constexpr int kExponentBias = 127;
constexpr int kMantissaBits = 23;

[[gnu::always_inline]] inline float exp_body(float v) {
  // Written so that NaN fails the first comparison and lands on the low clamp.
  if (!(v >= kExpLow)) {
    v = kExpLow;
  } else if (v > kExpHigh) {
    v = kExpHigh;
  }
  const float n = (v * kLog2e + kRoundMagic) - kRoundMagic;
  float r = v + n * -kLn2High;
  r = r + n * kLn2Low;
  float p = kP0 * r + kP1;
  p = p * r + kP2;
  p = p * r + kP3;
  p = p * r + kP4;
  p = p * r + kP5;
  const float m = (1.0f + r) + (r * r) * p;
  const auto exponent = static_cast<std::uint32_t>(static_cast<int>(n) + kExponentBias);
  return m * std::bit_cast<float>(exponent << kMantissaBits);
}

[[gnu::always_inline]] inline float tanh_body(float x) {
  return 1.0f + (-2.0f / (exp_body(x + x) + 1.0f));
}

[[gnu::always_inline]] inline float sigmoid_body(float x) { return 1.0f / (exp_body(-x) + 1.0f); }

[[gnu::always_inline]] inline void tanh_loop(std::span<float> values) {
  for (float& v : values) v = tanh_body(v);
}

[[gnu::always_inline]] inline void sigmoid_loop(std::span<float> values) {
  for (float& v : values) v = sigmoid_body(v);
}

[[gnu::always_inline]] inline void gate_loop(float* h, const float* xz, const float* xr,
                                             const float* xn, const float* hz, const float* hr,
                                             const float* hn, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float z = 1.0f / (exp_body(-(xz[i] + hz[i])) + 1.0f);
    const float r = 1.0f / (exp_body(-(xr[i] + hr[i])) + 1.0f);
    const float v = xn[i] + hn[i] * r;
    const float n = 1.0f + (-2.0f / (exp_body(v + v) + 1.0f));
    h[i] = h[i] * z + (1.0f - z) * n;
  }
}

// exp_body on eight values: the same operations lane by lane, products and
// sums rounded apart, so every lane carries the scalar bits.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 exp8(__m256 v) {
  // NaN fails v >= low and takes the low clamp; min keeps v below high.
  const __m256 low = _mm256_set1_ps(kExpLow);
  v = _mm256_blendv_ps(low, v, _mm256_cmp_ps(v, low, _CMP_GE_OQ));
  v = _mm256_min_ps(v, _mm256_set1_ps(kExpHigh));
  const __m256 magic = _mm256_set1_ps(kRoundMagic);
  const __m256 n = _mm256_sub_ps(
      _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(kLog2e)), magic), magic);
  __m256 r = _mm256_add_ps(v, _mm256_mul_ps(n, _mm256_set1_ps(-kLn2High)));
  r = _mm256_add_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(kLn2Low)));
  __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kP0), r), _mm256_set1_ps(kP1));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kP2));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kP3));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kP4));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kP5));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 m = _mm256_add_ps(_mm256_add_ps(one, r), _mm256_mul_ps(_mm256_mul_ps(r, r), p));
  const __m256i exponent = _mm256_slli_epi32(
      _mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(kExponentBias)), kMantissaBits);
  return _mm256_mul_ps(m, _mm256_castsi256_ps(exponent));
}

// gate_loop eight units at a time, the units left over by gate_loop itself.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void gate_loop8(
    float* h, const float* xz, const float* xr, const float* xn, const float* hz, const float* hr,
    const float* hn, std::size_t count) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 sz = _mm256_add_ps(_mm256_loadu_ps(xz + i), _mm256_loadu_ps(hz + i));
    const __m256 sr = _mm256_add_ps(_mm256_loadu_ps(xr + i), _mm256_loadu_ps(hr + i));
    const __m256 z = _mm256_div_ps(one, _mm256_add_ps(exp8(_mm256_xor_ps(sz, sign)), one));
    const __m256 r = _mm256_div_ps(one, _mm256_add_ps(exp8(_mm256_xor_ps(sr, sign)), one));
    const __m256 v = _mm256_add_ps(_mm256_loadu_ps(xn + i), _mm256_mul_ps(_mm256_loadu_ps(hn + i), r));
    const __m256 n = _mm256_add_ps(
        one, _mm256_div_ps(_mm256_set1_ps(-2.0f), _mm256_add_ps(exp8(_mm256_add_ps(v, v)), one)));
    const __m256 old = _mm256_loadu_ps(h + i);
    _mm256_storeu_ps(h + i, _mm256_add_ps(_mm256_mul_ps(old, z),
                                          _mm256_mul_ps(_mm256_sub_ps(one, z), n)));
  }
  gate_loop(h + i, xz + i, xr + i, xn + i, hz + i, hr + i, hn + i, count - i);
}

// tanh_loop and sigmoid_loop eight values at a time.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void tanh_loop8(std::span<float> values) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    const __m256 x = _mm256_loadu_ps(values.data() + i);
    _mm256_storeu_ps(values.data() + i,
                     _mm256_add_ps(one, _mm256_div_ps(_mm256_set1_ps(-2.0f),
                                                      _mm256_add_ps(exp8(_mm256_add_ps(x, x)), one))));
  }
  tanh_loop(values.subspan(i));
}

[[gnu::target("avx2,fma"), gnu::always_inline]] inline void sigmoid_loop8(std::span<float> values) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    const __m256 x = _mm256_loadu_ps(values.data() + i);
    const __m256 e = exp8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
    _mm256_storeu_ps(values.data() + i, _mm256_div_ps(one, _mm256_add_ps(e, one)));
  }
  sigmoid_loop(values.subspan(i));
}

// gates = bias; then for each row j in order, gates += rows[j] * x[j].
[[gnu::always_inline]] inline void gate_sweep(float* gates, const float* bias, const float* rows,
                                              const float* x, std::size_t inputs,
                                              std::size_t width) {
  std::copy_n(bias, width, gates);
  for (std::size_t j = 0; j < inputs; ++j) {
    const float xj = x[j];
    const float* row = rows + j * width;
    for (std::size_t u = 0; u < width; ++u) gates[u] = gates[u] + row[u] * xj;
  }
}

[[gnu::always_inline]] inline bool bigru_body(const BiGru& layer, std::span<const float> input,
                                              std::size_t steps, std::span<float> output,
                                              std::span<float> state, std::span<float> gx,
                                              std::span<float> gh) {
  const std::size_t c = layer.input_size;
  const std::size_t h = layer.hidden_size;
  if (c == 0 || h == 0 || gx.size() < 3 * h || gh.size() < 3 * h || state.size() < h ||
      input.size() < steps * c || output.size() < 2 * steps * h) {
    return false;
  }
  const std::size_t g = 3 * h;
  if (steps == 0) {
    std::fill_n(state.begin(), h, 0.0f);
    return layer.b.size() >= 4 * g && layer.w_t.size() >= 2 * c * g &&
           layer.r_t.size() >= 2 * h * g;
  }
  for (std::size_t d = 0; d < 2; ++d) {
    if (layer.b.size() < 2 * g * (d + 1) || layer.w_t.size() < c * g * (d + 1) ||
        layer.r_t.size() < h * g * (d + 1)) {
      return false;
    }
    const float* input_bias = layer.b.data() + d * 2 * g;
    const float* recurrent_bias = input_bias + g;
    const float* w_t = layer.w_t.data() + d * c * g;
    const float* r_t = layer.r_t.data() + d * h * g;
    float* s = state.data();
    std::fill_n(s, h, 0.0f);
    for (std::size_t i = 0; i < steps; ++i) {
      const std::size_t t = d == 0 ? i : steps - 1 - i;
      gate_sweep(gx.data(), input_bias, w_t, input.data() + t * c, c, g);
      gate_sweep(gh.data(), recurrent_bias, r_t, s, h, g);
      gate_loop(s, gx.data(), gx.data() + h, gx.data() + 2 * h, gh.data(), gh.data() + h,
                gh.data() + 2 * h, h);
      std::copy_n(s, h, output.data() + (2 * t + d) * h);
    }
  }
  return true;
}

// y[0..count) += w * x[0..count).
[[gnu::always_inline]] inline void tap_sweep(float* y, const float* x, float w, std::size_t count) {
  for (std::size_t m = 0; m < count; ++m) y[m] = y[m] + w * x[m];
}

[[gnu::always_inline]] inline bool conv_body(const FreqConv& layer, std::span<const float> input,
                                             std::size_t bins, std::size_t out_bins,
                                             std::span<float> output, std::span<float> scratch) {
  const std::size_t cin = layer.cin;
  if (bins == 0 || out_bins == 0 || cin == 0 || (layer.stride != 1 && layer.stride != 2) ||
      input.size() / bins < cin) {
    return false;
  }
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
  }
  const std::size_t channels =
      std::min({layer.cout, layer.bias.size(), layer.slope.size(), layer.weights.size() / (3 * cin),
                output.size() / out_bins});
  for (std::size_t k = 0; k < channels; ++k) {
    float* y = output.data() + k * out_bins;
    std::fill_n(y, out_bins, layer.bias[k]);
    for (std::size_t j = 0; j < cin; ++j) {
      const float* w = layer.weights.data() + (k * cin + j) * 3;
      if (layer.stride == 1) {
        const float* x = input.data() + j * bins;
        const std::size_t centred = std::min(bins, out_bins);
        if (centred > 1) tap_sweep(y + 1, x, w[0], centred - 1);
        tap_sweep(y, x, w[1], centred);
        if (bins > 1) tap_sweep(y, x + 1, w[2], std::min(bins - 1, out_bins));
      } else {
        const float* even = scratch.data() + j * 2 * out_bins;
        const float* odd = even + out_bins;
        tap_sweep(y + 1, odd, w[0], out_bins - 1);
        tap_sweep(y, even, w[1], out_bins);
        tap_sweep(y, odd, w[2], out_bins);
      }
    }
    const float slope = layer.slope[k];
    for (std::size_t m = 0; m < out_bins; ++m) {
      if (!(y[m] > 0.0f)) y[m] = y[m] * slope;
    }
  }
  return true;
}

void tanh_baseline(std::span<float> v) { tanh_loop(v); }
[[gnu::target("avx2,fma")]] void tanh_avx2(std::span<float> v) { tanh_loop8(v); }

void sigmoid_baseline(std::span<float> v) { sigmoid_loop(v); }
[[gnu::target("avx2,fma")]] void sigmoid_avx2(std::span<float> v) { sigmoid_loop8(v); }

void gate_baseline(float* h, const float* xz, const float* xr, const float* xn, const float* hz,
                   const float* hr, const float* hn, std::size_t count) {
  gate_loop(h, xz, xr, xn, hz, hr, hn, count);
}
[[gnu::target("avx2,fma")]] void gate_avx2(float* h, const float* xz, const float* xr,
                                           const float* xn, const float* hz, const float* hr,
                                           const float* hn, std::size_t count) {
  gate_loop8(h, xz, xr, xn, hz, hr, hn, count);
}

bool bigru_baseline(const BiGru& layer, std::span<const float> input, std::size_t steps,
                    std::span<float> output, std::span<float> state, std::span<float> gx,
                    std::span<float> gh) {
  return bigru_body(layer, input, steps, output, state, gx, gh);
}
[[gnu::target("avx2,fma")]] bool bigru_avx2(const BiGru& layer, std::span<const float> input,
                                            std::size_t steps, std::span<float> output,
                                            std::span<float> state, std::span<float> gx,
                                            std::span<float> gh) {
  return bigru_body(layer, input, steps, output, state, gx, gh);
}

bool conv_baseline(const FreqConv& layer, std::span<const float> input, std::size_t bins,
                   std::size_t out_bins, std::span<float> output, std::span<float> scratch) {
  return conv_body(layer, input, bins, out_bins, output, scratch);
}
[[gnu::target("avx2,fma")]] bool conv_avx2(const FreqConv& layer, std::span<const float> input,
                                           std::size_t bins, std::size_t out_bins,
                                           std::span<float> output, std::span<float> scratch) {
  return conv_body(layer, input, bins, out_bins, output, scratch);
}

// The AVX2 build runs only where the processor has it, whatever was asked.
bool use_avx2(KernelBuild build) {
  switch (build) {
    case KernelBuild::baseline:
      return false;
    case KernelBuild::avx2:
    case KernelBuild::avx512:
    case KernelBuild::automatic:
      return has_avx2_fma();
  }
  return false;
}

} // namespace

float exp_approx(float v) { return exp_body(v); }

void tanh_in_place(std::span<float> values, KernelBuild build) {
  use_avx2(build) ? tanh_avx2(values) : tanh_baseline(values);
}

void sigmoid_in_place(std::span<float> values, KernelBuild build) {
  use_avx2(build) ? sigmoid_avx2(values) : sigmoid_baseline(values);
}

void gru_gate_update(std::span<float> h, std::span<const float> xz, std::span<const float> xr,
                     std::span<const float> xn, std::span<const float> hz,
                     std::span<const float> hr, std::span<const float> hn, KernelBuild build) {
  const std::size_t count =
      std::min({h.size(), xz.size(), xr.size(), xn.size(), hz.size(), hr.size(), hn.size()});
  if (use_avx2(build)) {
    gate_avx2(h.data(), xz.data(), xr.data(), xn.data(), hz.data(), hr.data(), hn.data(), count);
  } else {
    gate_baseline(h.data(), xz.data(), xr.data(), xn.data(), hz.data(), hr.data(), hn.data(),
                  count);
  }
}

bool bigru_fast(const BiGru& layer, std::span<const float> input, std::size_t steps,
                std::span<float> output, std::span<float> state, std::span<float> gx,
                std::span<float> gh, KernelBuild build) {
  return use_avx2(build) ? bigru_avx2(layer, input, steps, output, state, gx, gh)
                         : bigru_baseline(layer, input, steps, output, state, gx, gh);
}

bool freq_conv_fast(const FreqConv& layer, std::span<const float> input, std::size_t bins,
                    std::size_t out_bins, std::span<float> output, std::span<float> scratch,
                    KernelBuild build) {
  return freq_conv_simd(layer, input, bins, out_bins, output, scratch, build);
}

bool freq_conv_sweep(const FreqConv& layer, std::span<const float> input, std::size_t bins,
                     std::size_t out_bins, std::span<float> output, std::span<float> scratch,
                     KernelBuild build) {
  return use_avx2(build) ? conv_avx2(layer, input, bins, out_bins, output, scratch)
                         : conv_baseline(layer, input, bins, out_bins, output, scratch);
}

} // namespace vorn::denoise
