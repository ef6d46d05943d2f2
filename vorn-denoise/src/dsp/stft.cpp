/*
 * Turns a stream of hops into overlapping windowed spectra and back. analyze joins the previous
 * hop to the new one, and synthesize adds the first half of each inverse frame to the stored
 * second half of the frame before. One analyze and one synthesize per hop, in that order, give an
 * unchanged spectrum's signal back one hop late.
 */
#include "vorn/denoise/dsp/stft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorn::denoise {
namespace {

// The inverse transform is unnormalised and returns the signal times the frame length.
constexpr double kInverseScale = 1.0 / static_cast<double>(kFrameLength);

} // namespace

Stft::Stft()
    : forward_(RealFft<double>::plan(kFrameLength)),
      inverse_(RealFft<double>::plan(kFrameLength)),
      window_(kFrameLength),
      history_(kHopLength, 0.0),
      frame_(kFrameLength, 0.0),
      spectrum_(kSpectrumBins),
      forward_scratch_(forward_->scratch_length()),
      inverse_scratch_(inverse_->scratch_length()),
      synthesis_(kFrameLength, 0.0),
      tail_(kHopLength, 0.0) {
  // Square-root Hann in its sqrt form (not sin), so the values are bit-exact
  // across builds; w[n]^2 + w[n + 480]^2 = 1 makes the overlap-add exact.
  for (std::size_t n = 0; n < kFrameLength; ++n) {
    window_[n] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                static_cast<double>(kFrameLength)));
  }
}

bool Stft::analyze(std::span<const float> hop) {
  if (hop.size() < kHopLength) return false;
  for (std::size_t n = 0; n < kHopLength; ++n) {
    frame_[n] = history_[n] * window_[n];
    const double x = hop[n];
    frame_[kHopLength + n] = x * window_[kHopLength + n];
    // Keeps the raw sample, because the next frame weights it with the other half of the window.
    history_[n] = x;
  }
  return forward_->forward(frame_, spectrum_, forward_scratch_);
}

bool Stft::synthesize(Spectrum spectrum, std::span<float> out) {
  if (spectrum.size() != kSpectrumBins) return false;
  spectrum[0].imag(0.0);
  spectrum[kSpectrumBins - 1].imag(0.0);
  if (!inverse_->inverse(spectrum, synthesis_, inverse_scratch_)) return false;
  const std::size_t count = std::min(out.size(), kHopLength);
  for (std::size_t n = 0; n < count; ++n) {
    out[n] = static_cast<float>(synthesis_[n] * kInverseScale * window_[n] + tail_[n]);
  }
  // Saved after the output has used the old tail, and in full even when out is shorter than a hop.
  for (std::size_t n = 0; n < kHopLength; ++n) {
    tail_[n] = synthesis_[kHopLength + n] * kInverseScale * window_[kHopLength + n];
  }
  return true;
}

void Stft::reset() {
  std::fill(history_.begin(), history_.end(), 0.0);
  std::fill(tail_.begin(), tail_.end(), 0.0);
  std::fill(spectrum_.begin(), spectrum_.end(), std::complex<double>{});
}

} // namespace vorn::denoise
