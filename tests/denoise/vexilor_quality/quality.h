#pragma once

// Speech-quality measures shared by the Vexilor quality test and benchmark:
// SI-SDR against a reference at the best lag, the engine run over a whole
// signal with its delay cut off, and the kit's noise suppressor run as the
// microphone pump runs it (16-bit frames of 10 ms, high-pass filter and
// suppressor on, echo canceller and gain controller off).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/denoise/engine.h"
#include "vorn/media_bindings/audio_processing.h"

namespace vorn::vexilor::quality {

// SI-SDR in dB of `estimate` against `reference` over their common length.
inline double si_sdr(std::span<const float> estimate, std::span<const float> reference) {
  const std::size_t n = std::min(estimate.size(), reference.size());
  double mean_e = 0.0, mean_r = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean_e += estimate[i];
    mean_r += reference[i];
  }
  mean_e /= static_cast<double>(n);
  mean_r /= static_cast<double>(n);
  double dot = 0.0, rr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += (estimate[i] - mean_e) * (reference[i] - mean_r);
    rr += (reference[i] - mean_r) * (reference[i] - mean_r);
  }
  const double a = dot / (rr + 1e-9);
  double target = 0.0, error = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = a * (reference[i] - mean_r);
    const double e = (estimate[i] - mean_e) - t;
    target += t * t;
    error += e * e;
  }
  return 10.0 * std::log10((target + 1e-9) / (error + 1e-9));
}

// SI-SDR with `estimate` shifted earlier by the lag (0 to max_lag samples)
// that correlates best with the reference: a processor's own delay is not
// counted against it.
inline double aligned_si_sdr(std::span<const float> estimate, std::span<const float> reference,
                             std::size_t max_lag = 960) {
  std::size_t best_lag = 0;
  double best = -1e300;
  const std::size_t n = std::min(estimate.size(), reference.size());
  for (std::size_t lag = 0; lag <= max_lag && lag + 1 < n; lag += 1) {
    double c = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) c += static_cast<double>(estimate[i + lag]) * reference[i];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return si_sdr(estimate.subspan(best_lag), reference.first(n - best_lag));
}

// The engine's output for a whole signal, time-aligned with it: the delay of
// (look-ahead + 1) hops is flushed with silence and cut off the front.
inline std::vector<float> run_engine(denoise::DenoiseEngine& engine, std::span<const float> input) {
  const std::size_t hop = denoise::kHopLength;
  const std::size_t delay = (engine.lookahead() + 1) * hop;
  const std::size_t hops = (input.size() + delay + hop - 1) / hop;
  std::vector<float> work(hops * hop, 0.0f);
  std::copy(input.begin(), input.end(), work.begin());
  for (std::size_t h = 0; h < hops; ++h) {
    (void)engine.process_hop(std::span<float>(work.data() + h * hop, hop), {});
  }
  return {work.begin() + static_cast<std::ptrdiff_t>(delay),
          work.begin() + static_cast<std::ptrdiff_t>(delay + input.size())};
}

// The kit's suppressor over a whole signal, in 16-bit frames as the pump feeds it.
inline core::Expected<std::vector<float>, std::string> run_kit_suppressor(std::span<const float> input) {
  auto processor = media_bindings::AudioProcessor::create({false, false, true, true});
  if (!processor) return core::unexpected(processor.error());
  const std::size_t frame = media_bindings::kCaptureFrameSamples;
  std::vector<float> out(input.size(), 0.0f);
  std::vector<std::int16_t> pcm(frame);
  for (std::size_t at = 0; at + frame <= input.size(); at += frame) {
    for (std::size_t i = 0; i < frame; ++i) {
      const float v = std::round(input[at + i] * 32768.0f);
      pcm[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    auto done = (*processor)->process_capture(pcm);
    if (!done) return core::unexpected(done.error());
    for (std::size_t i = 0; i < frame; ++i) out[at + i] = static_cast<float>(pcm[i]) / 32768.0f;
  }
  return out;
}

} // namespace vorn::vexilor::quality
