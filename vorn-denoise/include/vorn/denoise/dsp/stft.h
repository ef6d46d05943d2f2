#pragma once

// Short-time Fourier analysis and synthesis of 48 kHz mono audio in hops of
// 480 samples: each analysis windows the previous and the current hop (960
// samples, square-root Hann) into a 481-bin spectrum; synthesis windows the
// inverse transform again and overlap-adds it, so that an unchanged spectrum
// gives back the input exactly one hop late.
//
// All arithmetic is in double precision; samples enter and leave as floats.
// Every buffer is allocated in the constructor: analyze and synthesize never
// allocate. An instance is used by one thread at a time (the engine's owner).

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "vorn/denoise/dsp/fft.h"

namespace vorn::denoise {

inline constexpr std::size_t kFrameLength = 960;
inline constexpr std::size_t kHopLength = 480;
inline constexpr std::size_t kSpectrumBins = 481;

using Spectrum = std::span<std::complex<double>>;

class Stft {
 public:
  Stft();

  // Analyses one hop (the first 480 samples are used). True when the forward
  // transform ran; `spectrum()` then holds the new spectrum. False, with
  // nothing changed, for a hop shorter than 480 samples.
  [[nodiscard]] bool analyze(std::span<const float> hop);

  // Turns a 481-bin spectrum into the next min(out.size(), 480) output
  // samples; the overlap tail is updated in full either way. The spectrum is
  // used as work space: its contents are unspecified afterwards. False, with
  // `out` and the tail untouched, when the spectrum is not 481 bins long.
  [[nodiscard]] bool synthesize(Spectrum spectrum, std::span<float> out);

  // Zeroes history, overlap tail and spectrum.
  void reset();

  [[nodiscard]] std::span<const std::complex<double>> spectrum() const { return spectrum_; }
  [[nodiscard]] std::span<const double> window() const { return window_; }

 private:
  std::shared_ptr<const RealFft<double>> forward_;
  std::shared_ptr<const RealFft<double>> inverse_;
  std::vector<double> window_;
  std::vector<double> history_;
  std::vector<double> frame_;
  std::vector<std::complex<double>> spectrum_;
  std::vector<std::complex<double>> forward_scratch_;
  std::vector<std::complex<double>> inverse_scratch_;
  std::vector<double> synthesis_;
  std::vector<double> tail_;
};

} // namespace vorn::denoise
