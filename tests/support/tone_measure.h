#pragma once

// The frequency and level of a tone in a received stretch of sound, for the
// tests that check a tone crossed a call, a room or a sound server.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace vorn::testing {

struct ToneMeasure {
  // The dominant tone's frequency; 0 when no single tone carries most of the
  // power (silence, noise, two tones of like level, a garbled signal).
  double frequency_hz = 0;
  double rms = 0;
  // The share of the stretch's power within kToneBandHz of its spectral peak.
  double tone_share = 0;
};

// Power within this distance of the peak belongs to the tone.
inline constexpr double kToneBandHz = 20.0;
// The peak is a tone when its band holds at least this share of the power.
inline constexpr double kDominantToneShare = 0.6;

namespace detail {

// In-place radix-2 FFT; `data.size()` a power of two.
inline void fft(std::vector<std::complex<double>>& data) {
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(length);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += length) {
      std::complex<double> twiddle(1);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto even = data[start + k];
        const auto odd = data[start + k + length / 2] * twiddle;
        data[start + k] = even + odd;
        data[start + k + length / 2] = even - odd;
        twiddle *= step;
      }
    }
  }
}

} // namespace detail

// Level as RMS; frequency as the peak of the stretch's spectrum (Hann
// window, zero-padded to at least four times its length, the peak placed
// between bins by a parabola through the log powers), which a dropped or
// repeated frame, a concealed gap or a splice's phase jump moves by far
// less than a hertz, where counting zero crossings would gain or lose one
// per splice. Only a tone that dominates is reported.
inline ToneMeasure measure_tone(std::span<const double> samples, double rate) {
  ToneMeasure measure;
  if (samples.empty()) return measure;
  double energy = 0;
  for (const double s : samples) energy += s * s;
  measure.rms = std::sqrt(energy / static_cast<double>(samples.size()));
  if (samples.size() < 3 || energy == 0) return measure;

  std::size_t size = 1;
  while (size < 4 * samples.size()) size <<= 1;
  std::vector<std::complex<double>> spectrum(size);
  const double last = static_cast<double>(samples.size() - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / last);
    spectrum[i] = samples[i] * hann;
  }
  detail::fft(spectrum);
  std::vector<double> power(size / 2 + 1);
  double total = 0;
  std::size_t peak = 1;
  for (std::size_t k = 0; k < power.size(); ++k) {
    power[k] = std::norm(spectrum[k]);
    total += power[k];
    if (k > 0 && k < power.size() - 1 && power[k] > power[peak]) peak = k;
  }
  if (total == 0) return measure;
  const double bin_hz = rate / static_cast<double>(size);
  const auto band = static_cast<std::size_t>(kToneBandHz / bin_hz);
  double in_band = 0;
  for (std::size_t k = peak > band ? peak - band : 0; k <= std::min(peak + band, power.size() - 1); ++k) {
    in_band += power[k];
  }
  measure.tone_share = in_band / total;
  if (measure.tone_share < kDominantToneShare) return measure;
  const double below = std::log(std::max(power[peak - 1], 1e-300));
  const double at = std::log(power[peak]);
  const double above = std::log(std::max(power[peak + 1], 1e-300));
  const double curve = below - 2 * at + above;
  const double offset = curve < 0 ? 0.5 * (below - above) / curve : 0;
  measure.frequency_hz = (static_cast<double>(peak) + offset) * bin_hz;
  return measure;
}

// Any sample type and scale: the share and frequency do not depend on them,
// the RMS is in the samples' own units.
template <typename Sample>
ToneMeasure measure_tone(const std::vector<Sample>& samples, double rate) {
  const std::vector<double> wide(samples.begin(), samples.end());
  return measure_tone(std::span<const double>(wide), rate);
}

} // namespace vorn::testing
