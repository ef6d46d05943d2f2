#include "vorn/denoise/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <xmmintrin.h>

namespace vorn::denoise {
namespace {

constexpr float kInputClamp = 8.0f;
constexpr float kDefaultAttenuationDb = 60.0f;
constexpr float kMaxAttenuationDb = 90.0f;
// Smoothing of the running feature means: 1 - 0.99 rounded in float.
constexpr float kMeanRate = 1.0f - 0.99f;
constexpr float kLimiterKnee = 0.9f;
constexpr float kLimiterRange = 0.98f - 0.9f;
constexpr std::uint32_t kFlushDenormals = 0x8040;  // MXCSR flush-to-zero | denormals-are-zero

// Sets flush-to-zero and denormals-are-zero for its lifetime, so that decaying
// recurrent state and filter tails never hit the slow denormal path.
class DenormalGuard {
 public:
  DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushDenormals); }
  ~DenormalGuard() { _mm_setcsr(saved_); }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  std::uint32_t saved_;
};

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

float clamp_hint(float hint) { return std::isfinite(hint) ? std::clamp(hint, 0.0f, 1.0f) : 0.0f; }

float limit(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= kLimiterKnee) return x;
  const float u = (magnitude - kLimiterKnee) / kLimiterRange;
  return std::copysign(kLimiterKnee + kLimiterRange * u / (u + 1.0f), x);
}

// Normalised log feature of a band power against a running mean.
float log_feature(float power, float& mean, bool& set) {
  const float v = 10.0f * std::log10(power + 1e-10f);
  if (!set) mean = v;
  const float feature = (v - mean) / 40.0f;
  mean = mean + (v - mean) * kMeanRate;
  set = true;
  return feature;
}

void log_features(const std::array<float, kErbBands>& powers, FeatureMeans& means,
                  std::array<float, kErbBands>& out) {
  const bool was_set = means.set;
  for (std::size_t j = 0; j < kErbBands; ++j) {
    bool set = was_set;
    out[j] = log_feature(powers[j], means.mean[j], set);
  }
  means.set = true;
}

std::array<std::uint64_t, kErbBands + 1> compute_band_edges() {
  // ERB-rate of 24 kHz: 21.4 * log10(1 + 0.00437 * 24000).
  constexpr double kErbOfNyquist = 43.33101815826724;
  constexpr double kBinHz = 50.0;
  std::array<std::uint64_t, kErbBands + 1> edge{};
  for (std::size_t j = 0; j < kErbBands; ++j) {
    const double e = static_cast<double>(j) * kErbOfNyquist * 0.03125 / 21.4;
    const double f = (std::pow(10.0, e) - 1.0) / 0.00437 / kBinHz;
    const double rounded = std::round(f);
    edge[j] = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
  }
  edge[kErbBands] = kHopLength;
  for (std::size_t j = 1; j <= kErbBands; ++j) {
    edge[j] = std::min<std::uint64_t>(std::max(edge[j], edge[j - 1] + 2), kSpectrumBins);
  }
  edge[kErbBands] = kSpectrumBins;
  // Walk back in pairs so that every band ends up at least two bins wide.
  for (std::size_t j = kErbBands - 2;; j -= 2) {
    const std::uint64_t v = edge[j + 2];
    if (v < edge[j + 1] + 2) edge[j + 1] = v >= 2 ? v - 2 : 0;
    if (edge[j + 1] < edge[j] + 2) edge[j] = edge[j + 1] >= 2 ? edge[j + 1] - 2 : 0;
    if (j == 0) break;
  }
  return edge;
}

} // namespace

float gain_floor(const DenoiseParams& params) {
  const float s = std::isfinite(params.strength) ? std::clamp(params.strength, 0.0f, 1.0f) : 1.0f;
  const float a = std::isfinite(params.max_attenuation_db)
                      ? std::clamp(params.max_attenuation_db, 0.0f, kMaxAttenuationDb)
                      : kDefaultAttenuationDb;
  return std::pow(10.0f, (a * s) / -20.0f);
}

const std::array<std::uint64_t, kErbBands + 1>& band_edges() {
  static const std::array<std::uint64_t, kErbBands + 1> edges = compute_band_edges();
  return edges;
}

void band_powers(std::span<const std::uint64_t> edges,
                 std::span<const std::complex<double>> spectrum, std::span<float> out) {
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j] = 0.0f;
    if (j + 1 >= edges.size()) continue;
    const std::uint64_t lo = edges[j];
    const std::uint64_t hi = edges[j + 1];
    if (hi > spectrum.size() || hi <= lo) continue;
    double sum = 0.0;
    for (std::uint64_t k = lo; k < hi; ++k) sum += std::norm(spectrum[k]);
    out[j] = static_cast<float>(sum / static_cast<double>(hi - lo));
  }
}

DenoisePath::DenoisePath(std::size_t df_bins_in, std::size_t low_bins, std::size_t low_taps,
                         std::size_t lookahead)
    : df_bins(df_bins_in),
      deep_filter(df_bins_in, low_bins, low_taps),
      spectral_ring((lookahead + 1) * kSpectrumBins),
      features(FrameFeatures::make(df_bins_in)),
      outputs(FrameOutputs::make(df_bins_in, low_bins, low_taps)),
      output_hop(kHopLength, 0.0f) {}

void DenoisePath::reset() {
  input_stft.reset();
  far_end_stft.reset();
  erb_means = {};
  far_end_means = {};
  band_power_mean = 0.0f;
  band_power_mean_set = false;
  deep_filter.reset();
  std::fill(spectral_ring.begin(), spectral_ring.end(), std::complex<double>{});
  frame_count = 0;
  outputs.reset();
}

SpectralStage::SpectralStage(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
                             std::size_t lookahead_in)
    : identity_outputs(FrameOutputs::make(df_bins, low_bins, low_taps)),
      spectrum(kSpectrumBins),
      bin_gains(kSpectrumBins, 1.0f),
      magnitudes(df_bins, 0.0),
      lookahead(lookahead_in) {}

core::Expected<DenoiseEngine, std::string> DenoiseEngine::create(const DenoiseParams& params,
                                                                 DenoiseBackendPtr backend) {
  const std::uint64_t lookahead = backend->lookahead_frames();
  if (lookahead > kMaxLookaheadFrames) return core::unexpected("backend lookahead over 8 frames");
  const std::uint64_t df_bins = backend->df_bins();
  if (df_bins < 1 || df_bins > kSpectrumBins) {
    return core::unexpected("backend deep-filter bins out of range");
  }
  const auto [low_bins, low_taps] = backend->df_low();
  if (low_bins > df_bins || low_taps >= kMaxLowBandTaps || ((low_bins == 0) != (low_taps == 0))) {
    return core::unexpected("backend low-band filter out of range");
  }
  if (backend->aux_est()) {
    return core::unexpected(
        "a model with aux_est needs the aligner (the echo canceller runs on its copy)");
  }
  return DenoiseEngine(params, std::move(backend), df_bins, low_bins, low_taps, lookahead);
}

DenoiseEngine::DenoiseEngine(const DenoiseParams& params, DenoiseBackendPtr backend,
                             std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
                             std::size_t lookahead)
    : primary_(df_bins, low_bins, low_taps, lookahead),
      backend_(std::move(backend)),
      stage_(df_bins, low_bins, low_taps, lookahead),
      input_hop_(kHopLength, 0.0f),
      lookahead_(lookahead),
      aux_estimate_(backend_->aux_est()) {
  set_strength(params);
}

void DenoiseEngine::set_strength(const DenoiseParams& params) {
  params_ = params;
  floor_ = gain_floor(params);
}

core::Expected<void, std::string> DenoiseEngine::enable_echo_canceller() {
  return core::unexpected(std::string("the echo canceller needs the aligner"));
}

void DenoiseEngine::reset() {
  primary_.reset();
  backend_->reset_state();
}

bool DenoiseEngine::process_hop(std::span<float> samples, const HopInput& hop) {
  if (samples.size() != kHopLength) return false;
  const DenormalGuard denormals;
  hop_count_ = saturating_increment(hop_count_);

  double power = 0.0;
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const float x = samples[n];
    input_hop_[n] = std::isfinite(x) ? std::clamp(x, -kInputClamp, kInputClamp) : 0.0f;
    power += static_cast<double>(input_hop_[n]) * input_hop_[n];
  }
  input_power_[hop_count_ % input_power_.size()] =
      static_cast<float>(power / static_cast<double>(kHopLength));

  const float external = clamp_hint(hop.external_hint);
  const float keyboard = params_.keyboard_assist ? clamp_hint(hop.keyboard_hint) : 0.0f;

  if (!analyze_input(external, keyboard)) {
    fallback_hops_ = saturating_increment(fallback_hops_);
    write_limited(input_hop_, samples);
    return true;
  }
  if (params_.echo_assist) far_end_features(hop);

  const bool network_ok = apply_network();
  const bool synthesized = primary_.input_stft.synthesize(stage_.spectrum, primary_.output_hop);
  if (!network_ok) fallback_hops_ = saturating_increment(fallback_hops_);
  lsnr_ = std::isfinite(primary_.outputs.lsnr) ? primary_.outputs.lsnr : 0.0f;
  if (!synthesized) {
    fallback_hops_ = saturating_increment(fallback_hops_);
    write_limited(input_hop_, samples);
    return true;
  }
  write_limited(primary_.output_hop, samples);
  return true;
}

bool DenoiseEngine::analyze_input(float external_hint, float keyboard_hint) {
  DenoisePath& path = primary_;
  if (!path.input_stft.analyze(input_hop_)) return false;
  const auto spectrum = path.input_stft.spectrum();
  const std::size_t ring_slot = path.frame_count % (lookahead_ + 1);
  std::copy(spectrum.begin(), spectrum.end(), path.spectral_ring.begin() + ring_slot * kSpectrumBins);

  band_powers(band_edges(), spectrum, stage_.band_powers);
  log_features(stage_.band_powers, path.erb_means, path.features.erb);

  // Deep-filter input: the complex bins scaled by a running mean power.
  double sum = 0.0;
  for (std::size_t i = 0; i < path.df_bins; ++i) sum += std::norm(spectrum[i]);
  const float p = static_cast<float>(sum / static_cast<double>(path.df_bins));
  if (!path.band_power_mean_set) {
    path.band_power_mean = p;
    path.band_power_mean_set = true;
  }
  const float w = 1.0f / std::sqrt(1e-10f + path.band_power_mean);
  for (std::size_t i = 0; i < path.df_bins; ++i) {
    path.features.re[i] = static_cast<float>(spectrum[i].real()) * w;
    path.features.im[i] = static_cast<float>(spectrum[i].imag()) * w;
  }
  path.band_power_mean += (p - path.band_power_mean) * kMeanRate;

  path.features.far_end.fill(0.0f);
  path.features.echo_out.fill(0.0f);
  path.features.external_hint = external_hint;
  path.features.keyboard_hint = keyboard_hint;
  return true;
}

void DenoiseEngine::far_end_features(const HopInput& hop) {
  DenoisePath& path = primary_;
  if (hop.far_end.size() != kHopLength || !path.far_end_stft.analyze(hop.far_end)) return;
  std::array<float, kErbBands> powers{};
  band_powers(band_edges(), path.far_end_stft.spectrum(), powers);
  log_features(powers, path.far_end_means, path.features.far_end);
}

bool DenoiseEngine::apply_network() {
  DenoisePath& path = primary_;
  const bool ok = backend_->process_frame(path.features, path.outputs);
  if (!ok) path.outputs.reset();

  path.frame_count += 1;
  const std::size_t ring_slot = path.frame_count % (lookahead_ + 1);
  std::copy_n(path.spectral_ring.begin() + ring_slot * kSpectrumBins, kSpectrumBins,
              stage_.spectrum.begin());

  for (std::size_t j = 0; j < kErbBands; ++j) {
    const float g = path.outputs.gains[j];
    const float bounded = std::isfinite(g) ? std::clamp(g, 0.0f, 1.0f) : 1.0f;
    stage_.band_gains[j] = std::max(bounded, floor_);
  }
  for (std::size_t i = 0; i < path.df_bins; ++i) stage_.magnitudes[i] = std::abs(stage_.spectrum[i]);

  const auto& edges = band_edges();
  for (std::size_t j = 0; j < kErbBands; ++j) {
    if (edges[j] >= edges[j + 1] || edges[j + 1] > kSpectrumBins) continue;
    std::fill(stage_.bin_gains.begin() + static_cast<std::ptrdiff_t>(edges[j]),
              stage_.bin_gains.begin() + static_cast<std::ptrdiff_t>(edges[j + 1]),
              stage_.band_gains[j]);
  }
  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    stage_.spectrum[k] *= static_cast<double>(stage_.bin_gains[k]);
  }
  const FrameOutputs& coefficients = floor_ < 1.0f ? path.outputs : stage_.identity_outputs;
  path.deep_filter.apply(stage_.spectrum, stage_.magnitudes, coefficients);
  return ok;
}

void DenoiseEngine::write_limited(std::span<const float> source, std::span<float> out) const {
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const float x = source[n];
    out[n] = limit(std::isfinite(x) ? x : 0.0f);
  }
}

} // namespace vorn::denoise
