/*
 * Replaces each of the lowest bins with a complex weighted sum of that bin over recent frames,
 * then caps its magnitude. apply stores the incoming frame in a ring before it filters, so it can
 * overwrite the spectrum in place while later calls still see the unfiltered input. Frames must
 * therefore arrive in order, and reset separates unrelated signals.
 */
#include "vorn/denoise/dsp/deepfilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::denoise {
namespace {

float at_or_zero(const std::vector<float>& values, std::size_t index) {
  return index < values.size() ? values[index] : 0.0f;
}

} // namespace

DeepFilter::DeepFilter(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps)
    : stride_(df_bins),
      low_width_(std::min(df_bins, low_bins)),
      extra_taps_(low_bins > 0 ? low_taps : 0),
      slots_(kDeepFilterTaps + extra_taps_),
      history_(slots_ * df_bins) {}

void DeepFilter::apply(std::span<std::complex<double>> spectrum,
                       std::span<const double> magnitudes, const FrameOutputs& coefficients) {
  // newest_ walks backwards, so the frame s steps old sits at (newest_ + s) % slots_. With 5
  // slots, 0 becomes 4, and the previous frame is found at (4 + 1) % 5 = 0.
  newest_ = (newest_ + slots_ - 1) % slots_;
  if (stride_ == 0 || spectrum.size() < stride_) return;
  std::copy_n(spectrum.begin(), stride_, history_.begin() + newest_ * stride_);
  auto slot = [&](std::size_t s, std::size_t bin) {
    return history_[((newest_ + s) % slots_) * stride_ + bin];
  };
  for (std::size_t i = 0; i < stride_; ++i) {
    double y_re = 0.0;
    double y_im = 0.0;
    auto accumulate = [&](float c_re, float c_im, std::complex<double> x) {
      y_re += c_re * x.real() - c_im * x.imag();
      y_im += c_re * x.imag() + c_im * x.real();
    };
    for (std::size_t k = 0; k < kDeepFilterTaps; ++k) {
      const std::size_t index = k * stride_ + i;
      accumulate(at_or_zero(coefficients.df_re, index), at_or_zero(coefficients.df_im, index),
                 slot(k, i));
    }
    if (i < low_width_ && extra_taps_ > 0) {
      for (std::size_t k = 0; k < extra_taps_; ++k) {
        // These taps continue where the main ones stop, reaching further back in time; their rows
        // are low_width_ wide, not stride_.
        const std::size_t index = i + k * low_width_;
        accumulate(at_or_zero(coefficients.low_re, index), at_or_zero(coefficients.low_im, index),
                   slot(kDeepFilterTaps + k, i));
      }
    }
    const double magnitude = std::hypot(y_re, y_im);
    const double limit =
        i < magnitudes.size() ? magnitudes[i] : std::numeric_limits<double>::infinity();
    // Scaling both parts keeps the phase: 3 + 4i with a limit of 2 becomes 1.2 + 1.6i.
    if (magnitude > 0.0 && limit < magnitude) {
      const double scale = limit / magnitude;
      y_re *= scale;
      y_im *= scale;
    }
    spectrum[i] = {y_re, y_im};
  }
}

void DeepFilter::reset() {
  std::fill(history_.begin(), history_.end(), std::complex<double>{});
  newest_ = 0;
}

} // namespace vorn::denoise
