#include "vorn/denoise/dsp/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vorn/denoise/backend_native/cpu_features.h"

namespace vorn::denoise {
namespace {

// Radices for a half length; empty when a prime factor other than 2, 3 and 5
// remains. The costly radices come last, where the stride is widest and the
// inner loop vectorises best.
std::vector<std::size_t> factor(std::size_t n) {
  std::vector<std::size_t> radices;
  while (n % 8 == 0) {
    radices.push_back(8);
    n /= 8;
  }
  while (n % 4 == 0) {
    radices.push_back(4);
    n /= 4;
  }
  if (n % 2 == 0) {
    radices.push_back(2);
    n /= 2;
  }
  while (n % 3 == 0) {
    radices.push_back(3);
    n /= 3;
  }
  while (n % 5 == 0) {
    radices.push_back(5);
    n /= 5;
  }
  if (n != 1) radices.clear();
  return radices;
}

// Butterflies on split values: b = DFT_P(a) with the forward sign.
template <typename T, std::size_t P>
struct Butterfly;

template <typename T>
struct Butterfly<T, 2> {
  [[gnu::always_inline]] static void run(const T* ar, const T* ai, T* br, T* bi) {
    br[0] = ar[0] + ar[1];
    bi[0] = ai[0] + ai[1];
    br[1] = ar[0] - ar[1];
    bi[1] = ai[0] - ai[1];
  }
};

template <typename T>
struct Butterfly<T, 3> {
  [[gnu::always_inline]] static void run(const T* ar, const T* ai, T* br, T* bi) {
    constexpr T kSin = static_cast<T>(0.86602540378443864676372317075294);
    const T t1r = ar[1] + ar[2];
    const T t1i = ai[1] + ai[2];
    const T t2r = ar[0] - t1r * static_cast<T>(0.5);
    const T t2i = ai[0] - t1i * static_cast<T>(0.5);
    // -i * sin * (a1 - a2)
    const T t3r = (ai[1] - ai[2]) * kSin;
    const T t3i = -(ar[1] - ar[2]) * kSin;
    br[0] = ar[0] + t1r;
    bi[0] = ai[0] + t1i;
    br[1] = t2r + t3r;
    bi[1] = t2i + t3i;
    br[2] = t2r - t3r;
    bi[2] = t2i - t3i;
  }
};

template <typename T>
struct Butterfly<T, 4> {
  [[gnu::always_inline]] static void run(const T* ar, const T* ai, T* br, T* bi) {
    const T t0r = ar[0] + ar[2];
    const T t0i = ai[0] + ai[2];
    const T t1r = ar[0] - ar[2];
    const T t1i = ai[0] - ai[2];
    const T t2r = ar[1] + ar[3];
    const T t2i = ai[1] + ai[3];
    // -i * (a1 - a3)
    const T t3r = ai[1] - ai[3];
    const T t3i = ar[3] - ar[1];
    br[0] = t0r + t2r;
    bi[0] = t0i + t2i;
    br[1] = t1r + t3r;
    bi[1] = t1i + t3i;
    br[2] = t0r - t2r;
    bi[2] = t0i - t2i;
    br[3] = t1r - t3r;
    bi[3] = t1i - t3i;
  }
};

template <typename T>
struct Butterfly<T, 8> {
  // Two radix-4 butterflies over the even and the odd inputs, joined by the
  // eighth roots of unity.
  [[gnu::always_inline]] static void run(const T* ar, const T* ai, T* br, T* bi) {
    constexpr T kHalfSqrt2 = static_cast<T>(0.70710678118654752440084436210485);
    const T er[4] = {ar[0], ar[2], ar[4], ar[6]};
    const T ei[4] = {ai[0], ai[2], ai[4], ai[6]};
    const T orr[4] = {ar[1], ar[3], ar[5], ar[7]};
    const T oi[4] = {ai[1], ai[3], ai[5], ai[7]};
    T xr[4];
    T xi[4];
    T yr[4];
    T yi[4];
    Butterfly<T, 4>::run(er, ei, xr, xi);
    Butterfly<T, 4>::run(orr, oi, yr, yi);
    // y1 * (1 - i) / sqrt 2, y2 * -i, y3 * (-1 - i) / sqrt 2
    const T w1r = (yr[1] + yi[1]) * kHalfSqrt2;
    const T w1i = (yi[1] - yr[1]) * kHalfSqrt2;
    const T w2r = yi[2];
    const T w2i = -yr[2];
    const T w3r = (yi[3] - yr[3]) * kHalfSqrt2;
    const T w3i = -(yr[3] + yi[3]) * kHalfSqrt2;
    br[0] = xr[0] + yr[0];
    bi[0] = xi[0] + yi[0];
    br[4] = xr[0] - yr[0];
    bi[4] = xi[0] - yi[0];
    br[1] = xr[1] + w1r;
    bi[1] = xi[1] + w1i;
    br[5] = xr[1] - w1r;
    bi[5] = xi[1] - w1i;
    br[2] = xr[2] + w2r;
    bi[2] = xi[2] + w2i;
    br[6] = xr[2] - w2r;
    bi[6] = xi[2] - w2i;
    br[3] = xr[3] + w3r;
    bi[3] = xi[3] + w3i;
    br[7] = xr[3] - w3r;
    bi[7] = xi[3] - w3i;
  }
};

template <typename T>
struct Butterfly<T, 5> {
  [[gnu::always_inline]] static void run(const T* ar, const T* ai, T* br, T* bi) {
    constexpr T c1 = static_cast<T>(0.30901699437494742410229341718282);   // cos(2pi/5)
    constexpr T c2 = static_cast<T>(-0.80901699437494742410229341718282);  // cos(4pi/5)
    constexpr T s1 = static_cast<T>(0.95105651629515357211643933337938);   // sin(2pi/5)
    constexpr T s2 = static_cast<T>(0.58778525229247312916870595463907);   // sin(4pi/5)
    const T t1r = ar[1] + ar[4];
    const T t1i = ai[1] + ai[4];
    const T t2r = ar[2] + ar[3];
    const T t2i = ai[2] + ai[3];
    const T d1r = ar[1] - ar[4];
    const T d1i = ai[1] - ai[4];
    const T d2r = ar[2] - ar[3];
    const T d2i = ai[2] - ai[3];
    const T r1r = ar[0] + t1r * c1 + t2r * c2;
    const T r1i = ai[0] + t1i * c1 + t2i * c2;
    const T r2r = ar[0] + t1r * c2 + t2r * c1;
    const T r2i = ai[0] + t1i * c2 + t2i * c1;
    // -i * (s1 d1 + s2 d2) and -i * (s2 d1 - s1 d2)
    const T i1r = d1i * s1 + d2i * s2;
    const T i1i = -(d1r * s1 + d2r * s2);
    const T i2r = d1i * s2 - d2i * s1;
    const T i2i = -(d1r * s2 - d2r * s1);
    br[0] = ar[0] + t1r + t2r;
    bi[0] = ai[0] + t1i + t2i;
    br[1] = r1r + i1r;
    bi[1] = r1i + i1i;
    br[4] = r1r - i1r;
    bi[4] = r1i - i1i;
    br[2] = r2r + i2r;
    bi[2] = r2i + i2i;
    br[3] = r2r - i2r;
    bi[3] = r2i - i2i;
  }
};

// One self-sorting (Stockham) decimation-in-frequency stage: splits `span`-point
// transforms, `stride` of them interleaved, into radix-many of span/radix. The
// loop over the interleaved transforms is innermost and contiguous, which the
// compiler vectorises once the stride is a few elements wide.
template <typename T, std::size_t P>
[[gnu::always_inline]] inline void run_stage(const T* xr, const T* xi, T* yr, T* yi, std::size_t span, std::size_t stride,
               const T* twr, const T* twi) {
  const std::size_t m = span / P;
  const std::size_t s = stride;
  if (s == 1) {
    // First stage: no interleaved transforms, so run along p instead, where
    // inputs and twiddles are contiguous.
#pragma GCC ivdep
    for (std::size_t p = 0; p < m; ++p) {
      T ar[P];
      T ai[P];
      T br[P];
      T bi[P];
      for (std::size_t j = 0; j < P; ++j) {
        ar[j] = xr[p + j * m];
        ai[j] = xi[p + j * m];
      }
      Butterfly<T, P>::run(ar, ai, br, bi);
      yr[P * p] = br[0];
      yi[P * p] = bi[0];
      for (std::size_t k = 1; k < P; ++k) {
        const T wr = twr[(k - 1) * m + p];
        const T wi = twi[(k - 1) * m + p];
        yr[P * p + k] = br[k] * wr - bi[k] * wi;
        yi[P * p + k] = br[k] * wi + bi[k] * wr;
      }
    }
    return;
  }
  for (std::size_t p = 0; p < m; ++p) {
    T wr[P];
    T wi[P];
    for (std::size_t k = 1; k < P; ++k) {
      wr[k] = twr[(k - 1) * m + p];
      wi[k] = twi[(k - 1) * m + p];
    }
    const T* in_re[P];
    const T* in_im[P];
    T* out_re[P];
    T* out_im[P];
    for (std::size_t j = 0; j < P; ++j) {
      in_re[j] = xr + s * (p + j * m);
      in_im[j] = xi + s * (p + j * m);
      out_re[j] = yr + s * (P * p + j);
      out_im[j] = yi + s * (P * p + j);
    }
    // Input and output are different buffers (ping-pong), so the iterations
    // are independent.
#pragma GCC ivdep
    for (std::size_t q = 0; q < s; ++q) {
      T ar[P];
      T ai[P];
      T br[P];
      T bi[P];
      for (std::size_t j = 0; j < P; ++j) {
        ar[j] = in_re[j][q];
        ai[j] = in_im[j][q];
      }
      Butterfly<T, P>::run(ar, ai, br, bi);
      out_re[0][q] = br[0];
      out_im[0][q] = bi[0];
      for (std::size_t k = 1; k < P; ++k) {
        out_re[k][q] = br[k] * wr[k] - bi[k] * wi[k];
        out_im[k][q] = br[k] * wi[k] + bi[k] * wr[k];
      }
    }
  }
}

// What the transform bodies read of a plan.
template <typename T, typename Stage>
struct PlanView {
  std::size_t half;
  const std::vector<Stage>& stages;
  const T* twiddle_re;
  const T* twiddle_im;
  const T* real_twiddle_re;
  const T* real_twiddle_im;
};

// Split real and imaginary arrays of one complex sequence.
template <typename T>
struct Split {
  T* re;
  T* im;
};

// All stages of one complex transform of half length, ping-ponging between a
// (the input) and b (work space); returns whichever holds the result.
template <typename T, typename Stage>
[[gnu::always_inline]] inline Split<T> run_stages(const PlanView<T, Stage>& plan, Split<T> a,
                                                  Split<T> b) {
  for (const Stage& stage : plan.stages) {
    const T* twr = plan.twiddle_re + stage.twiddle_offset;
    const T* twi = plan.twiddle_im + stage.twiddle_offset;
    switch (stage.radix) {
      case 2: run_stage<T, 2>(a.re, a.im, b.re, b.im, stage.span, stage.stride, twr, twi); break;
      case 3: run_stage<T, 3>(a.re, a.im, b.re, b.im, stage.span, stage.stride, twr, twi); break;
      case 4: run_stage<T, 4>(a.re, a.im, b.re, b.im, stage.span, stage.stride, twr, twi); break;
      case 8: run_stage<T, 8>(a.re, a.im, b.re, b.im, stage.span, stage.stride, twr, twi); break;
      default: run_stage<T, 5>(a.re, a.im, b.re, b.im, stage.span, stage.stride, twr, twi); break;
    }
    std::swap(a, b);
  }
  return a;
}

// Real forward transform: even samples as real parts, odd samples as
// imaginary parts, one complex transform of half length, then the split into
// the two real transforms. `base` holds 4 * half values of scratch.
template <typename T, typename Stage>
[[gnu::always_inline]] inline void forward_body(const PlanView<T, Stage>& plan, const T* input,
                                                T* out, T* base) {
  const std::size_t half_n = plan.half;
  const Split<T> a{base, base + half_n};
  const Split<T> b{base + 2 * half_n, base + 3 * half_n};
#pragma GCC ivdep
  for (std::size_t n = 0; n < half_n; ++n) {
    a.re[n] = input[2 * n];
    a.im[n] = input[2 * n + 1];
  }
  const Split<T> z = run_stages(plan, a, b);
  // X[k] = E[k] + W^k O[k] with E, O the transforms of the even and odd
  // samples, recovered from Z[k] and conj(Z[half - k]).
  const T half = static_cast<T>(0.5);
  const T* wr = plan.real_twiddle_re;
  const T* wi = plan.real_twiddle_im;
  out[0] = z.re[0] + z.im[0];
  out[1] = 0;
  out[2 * half_n] = z.re[0] - z.im[0];
  out[2 * half_n + 1] = 0;
#pragma GCC ivdep
  for (std::size_t k = 1; k < half_n; ++k) {
    const std::size_t c = half_n - k;
    const T even_re = half * (z.re[k] + z.re[c]);
    const T even_im = half * (z.im[k] - z.im[c]);
    const T odd_re = half * (z.im[k] + z.im[c]);
    const T odd_im = half * (z.re[c] - z.re[k]);
    out[2 * k] = even_re + wr[k] * odd_re - wi[k] * odd_im;
    out[2 * k + 1] = even_im + wr[k] * odd_im + wi[k] * odd_re;
  }
}

// Real inverse transform: rebuild the half-length transform of even + i * odd
// samples, conjugated so that the forward stages compute the inverse. Only
// the real parts of the DC and Nyquist bins belong to a real signal.
template <typename T, typename Stage>
[[gnu::always_inline]] inline void inverse_body(const PlanView<T, Stage>& plan, const T* in,
                                                T* output, T* base) {
  const std::size_t half_n = plan.half;
  const Split<T> a{base, base + half_n};
  const Split<T> b{base + 2 * half_n, base + 3 * half_n};
  const T* wr = plan.real_twiddle_re;
  const T* wi = plan.real_twiddle_im;
  a.re[0] = in[0] + in[2 * half_n];
  a.im[0] = in[2 * half_n] - in[0];
  // Bins 0..half-1 split into real and imaginary arrays first (b is free until
  // the transform), so that the mirrored reads below are plain reversed loads
  // the vectoriser handles.
#pragma GCC ivdep
  for (std::size_t k = 0; k < half_n; ++k) {
    b.re[k] = in[2 * k];
    b.im[k] = in[2 * k + 1];
  }
  const T* sr = b.re;
  const T* si = b.im;
#pragma GCC ivdep
  for (std::size_t k = 1; k < half_n; ++k) {
    const std::size_t c = half_n - k;
    const T even_re = sr[k] + sr[c];
    const T even_im = si[k] - si[c];
    const T diff_re = sr[k] - sr[c];
    const T diff_im = si[k] + si[c];
    const T odd_re = diff_re * wr[k] + diff_im * wi[k];
    const T odd_im = diff_im * wr[k] - diff_re * wi[k];
    a.re[k] = even_re - odd_im;
    a.im[k] = -(even_im + odd_re);
  }
  const Split<T> z = run_stages(plan, a, b);
#pragma GCC ivdep
  for (std::size_t n = 0; n < half_n; ++n) {
    output[2 * n] = z.re[n];
    output[2 * n + 1] = -z.im[n];
  }
}

// Each body built for the baseline and for AVX2. No fused multiply-add in
// either (AVX2 alone does not enable it), so both builds give bit-identical
// results; the AVX2 one only has wider vectors.
template <typename T, typename Stage>
void forward_baseline(const PlanView<T, Stage>& plan, const T* input, T* out, T* base) {
  forward_body(plan, input, out, base);
}
template <typename T, typename Stage>
[[gnu::target("avx2")]] void forward_avx2(const PlanView<T, Stage>& plan, const T* input, T* out,
                                          T* base) {
  forward_body(plan, input, out, base);
}
template <typename T, typename Stage>
void inverse_baseline(const PlanView<T, Stage>& plan, const T* in, T* output, T* base) {
  inverse_body(plan, in, output, base);
}
template <typename T, typename Stage>
[[gnu::target("avx2")]] void inverse_avx2(const PlanView<T, Stage>& plan, const T* in, T* output,
                                          T* base) {
  inverse_body(plan, in, output, base);
}

bool use_avx2(FftBuild build) {
  switch (build) {
    case FftBuild::baseline:
      return false;
    case FftBuild::avx2:
      return true;
    case FftBuild::automatic:
      break;
  }
  return has_avx2_fma();
}

} // namespace

template <typename T>
std::shared_ptr<const RealFft<T>> RealFft<T>::plan(std::size_t length) {
  if (length == 0 || length % 2 != 0) return nullptr;
  std::vector<std::size_t> radices = factor(length / 2);
  if (radices.empty() && length != 2) return nullptr;
  return std::shared_ptr<const RealFft<T>>(new RealFft<T>(length, std::move(radices)));
}

template <typename T>
RealFft<T>::RealFft(std::size_t length, std::vector<std::size_t> radices)
    : length_(length), half_(length / 2) {
  // Twiddles are computed in double and rounded once, so the float plan is as
  // accurate as its precision allows.
  std::size_t span = half_;
  std::size_t stride = 1;
  for (std::size_t radix : radices) {
    const std::size_t m = span / radix;
    stages_.push_back(Stage{radix, span, stride, twiddle_re_.size()});
    for (std::size_t k = 1; k < radix; ++k) {
      for (std::size_t p = 0; p < m; ++p) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(p * k) /
                             static_cast<double>(span);
        twiddle_re_.push_back(static_cast<T>(std::cos(angle)));
        twiddle_im_.push_back(static_cast<T>(std::sin(angle)));
      }
    }
    span = m;
    stride *= radix;
  }
  for (std::size_t k = 0; k <= half_; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) /
                         static_cast<double>(length_);
    real_twiddle_re_.push_back(static_cast<T>(std::cos(angle)));
    real_twiddle_im_.push_back(static_cast<T>(std::sin(angle)));
  }
}

template <typename T>
bool RealFft<T>::forward(std::span<const T> input, std::span<Complex> spectrum,
                         std::span<Complex> scratch, FftBuild build) const {
  if (input.size() != length_ || spectrum.size() != bins() || scratch.size() < scratch_length()) {
    return false;
  }
  const PlanView<T, Stage> plan{half_,
                                stages_,
                                twiddle_re_.data(),
                                twiddle_im_.data(),
                                real_twiddle_re_.data(),
                                real_twiddle_im_.data()};
  T* out = reinterpret_cast<T*>(spectrum.data());
  T* base = reinterpret_cast<T*>(scratch.data());
  if (use_avx2(build)) {
    forward_avx2(plan, input.data(), out, base);
  } else {
    forward_baseline(plan, input.data(), out, base);
  }
  return true;
}

template <typename T>
bool RealFft<T>::inverse(std::span<const Complex> spectrum, std::span<T> output,
                         std::span<Complex> scratch, FftBuild build) const {
  if (output.size() != length_ || spectrum.size() != bins() || scratch.size() < scratch_length()) {
    return false;
  }
  const PlanView<T, Stage> plan{half_,
                                stages_,
                                twiddle_re_.data(),
                                twiddle_im_.data(),
                                real_twiddle_re_.data(),
                                real_twiddle_im_.data()};
  const T* in = reinterpret_cast<const T*>(spectrum.data());
  T* base = reinterpret_cast<T*>(scratch.data());
  if (use_avx2(build)) {
    inverse_avx2(plan, in, output.data(), base);
  } else {
    inverse_baseline(plan, in, output.data(), base);
  }
  return true;
}

template class RealFft<float>;
template class RealFft<double>;

} // namespace vorn::denoise
