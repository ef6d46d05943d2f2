#pragma once

// Real-input FFT of even length whose half length factors into 2, 3 and 5
// (the engine uses 960 = 2^6 * 3 * 5), in double or single precision.
//
// A plan is made once and is then immutable: `forward` and `inverse` only read
// it, write into caller-provided buffers and never allocate, so one plan may be
// shared by any number of users on any threads. Both directions are
// unnormalised: forward X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0..N/2, and
// inverse y[n] = sum over the Hermitian extension of X of X[k] e^(+2 pi i k n / N).
//
// The transform runs in radix-8, 4, 3 and 5 stages. On a processor with AVX2
// it runs a build with wider vectors; that build fuses no multiply-adds, so
// both give the same results bit for bit.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vorn::denoise {

// Which build of the transform runs; `automatic` asks the processor feature
// cache. Tests and benchmarks name a build to compare them.
enum class FftBuild { automatic, baseline, avx2 };

template <typename T>
class RealFft {
 public:
  using Complex = std::complex<T>;

  // Plans a transform of `length` samples. Returns null when the length is not
  // even, is zero, or its half has a prime factor other than 2, 3 and 5.
  [[nodiscard]] static std::shared_ptr<const RealFft> plan(std::size_t length);

  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] std::size_t bins() const { return length_ / 2 + 1; }
  // Complex values of scratch that `forward` and `inverse` need.
  [[nodiscard]] std::size_t scratch_length() const { return length_; }


  // Real input of `length` samples to `bins` complex values. False (nothing
  // written) when a buffer length does not match the plan. The input is read
  // only.
  [[nodiscard]] bool forward(std::span<const T> input, std::span<Complex> spectrum,
                             std::span<Complex> scratch,
                             FftBuild build = FftBuild::automatic) const;

  // `bins` complex values to `length` real samples. The imaginary parts of the
  // DC and Nyquist bins are ignored. False (nothing written) when a buffer
  // length does not match the plan. The spectrum is read only.
  [[nodiscard]] bool inverse(std::span<const Complex> spectrum, std::span<T> output,
                             std::span<Complex> scratch,
                             FftBuild build = FftBuild::automatic) const;

  struct Stage {
    std::size_t radix = 0;
    std::size_t span = 0;    // length of the sub-transforms this stage splits
    std::size_t stride = 0;  // distance between interleaved sub-transforms
    std::size_t twiddle_offset = 0;
  };

 private:
  RealFft(std::size_t length, std::vector<std::size_t> radices);

  std::size_t length_ = 0;
  std::size_t half_ = 0;
  std::vector<Stage> stages_;
  // Per stage, k-major: w^(p*k) for 1 <= k < radix, p < span/radix.
  std::vector<T> twiddle_re_;
  std::vector<T> twiddle_im_;
  // e^(-2 pi i k / length), k = 0..half.
  std::vector<T> real_twiddle_re_;
  std::vector<T> real_twiddle_im_;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

} // namespace vorn::denoise
