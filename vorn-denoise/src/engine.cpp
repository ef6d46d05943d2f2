/*
 * Denoises audio hop by hop in place: a hop is sanitised, optionally stripped of echo, turned into
 * features, passed through the backend network, and rebuilt from the gained and deep-filtered
 * spectrum. With an aligner there are two DenoisePath objects. primary_ is the one normally heard;
 * second_ is rebuilt from recorded hops when the echo delay changes, runs beside it on trial and
 * may take its place through a crossfade. Both share one live backend state and the stage_
 * buffers, so one path's hop must be finished before the other runs.
 */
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
// Far-end hops that prime a canceller after its reference moved.
constexpr std::uint64_t kPrimingHops = kEchoSegments;
// Stored far-end band powers that warm the far-end means after a new lock.
constexpr std::uint64_t kWarmingFrames = 100;
// Echo-path switching: the hop history, the replay pace and windows, the
// tolerance for "the same position", the trial limits and the crossfade.
constexpr std::uint64_t kHistoryHops = 101;
// Each hop adds one to the backlog and the replay removes five, so 101 queued hops are caught up
// in 25 calls: 101 + 24 = 5 * 25.
constexpr std::uint64_t kReplayPerHop = 5;
constexpr std::uint64_t kFreshReplayWindow = 100;
constexpr std::uint64_t kKnownReplayWindow = 35;
// In samples, half of a 480-sample hop.
constexpr std::uint64_t kSamePosition = 240;
constexpr std::uint64_t kRatioHops = 50;
constexpr std::uint64_t kShortRatioHops = 10;
constexpr std::uint64_t kMinEchoHops = 20;
constexpr double kLouderDb = 6.0;
constexpr std::uint32_t kLouderHops = 50;
constexpr std::uint64_t kCrossfadeSamples = 1200;
// A provisional delay is taken from the first search hit on.
constexpr std::uint32_t kEstimateThreshold = 1;
// Input power (mean square) below which a hop says nothing about the echo.
constexpr float kEchoInputPower = 1e-6f;

// Distance without the wrap that a plain unsigned subtraction gives when a is smaller.
std::uint64_t gap(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// x must not be empty, as the sum is divided by its size.
float mean_square(std::span<const float> x) {
  double s = 0.0;
  for (const float v : x) s += static_cast<double>(v) * v;
  return static_cast<float>(s / static_cast<double>(x.size()));
}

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

// Soft knee: the curve leaves 0.9 with slope 1, so there is no audible corner, and bends towards
// 0.98. An input of 1.0 gives u = 1.25 and an output of about 0.944.
float limit(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= kLimiterKnee) return x;
  const float u = (magnitude - kLimiterKnee) / kLimiterRange;
  return std::copysign(kLimiterKnee + kLimiterRange * u / (u + 1.0f), x);
}

// Normalised log feature of a band power against a running mean.
float log_feature(float power, float& mean, bool& set) {
  // The offset keeps a silent band finite, at -100 dB.
  const float v = 10.0f * std::log10(power + 1e-10f);
  if (!set) mean = v;
  // Taken before the mean moves, so a first value yields 0. A band at 0 dB over a mean of -40 dB
  // gives 1, after which the mean rises to -39.6.
  const float feature = (v - mean) / 40.0f;
  mean = mean + (v - mean) * kMeanRate;
  set = true;
  return feature;
}

void log_features(const std::array<float, kErbBands>& powers, FeatureMeans& means,
                  std::array<float, kErbBands>& out) {
  // Each band gets its own copy of the flag, because log_feature sets it. Sharing one would seed
  // band 0 and leave the other means unseeded on the first frame.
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
  // The rounded edges crowd together at the bottom: j = 1 and j = 2 land on bins 1 and 2. This
  // pass pushes each edge at least two past the one before, giving 0, 2, 4.
  for (std::size_t j = 1; j <= kErbBands; ++j) {
    edge[j] = std::min<std::uint64_t>(std::max(edge[j], edge[j - 1] + 2), kSpectrumBins);
  }
  // Edges are exclusive at the top, so the last one moves past bin 480 to take in the Nyquist bin.
  edge[kErbBands] = kSpectrumBins;
  // Walk back in pairs so that every band ends up at least two bins wide.
  for (std::size_t j = kErbBands - 2;; j -= 2) {
    const std::uint64_t v = edge[j + 2];
    if (v < edge[j + 1] + 2) edge[j + 1] = v >= 2 ? v - 2 : 0;
    if (edge[j + 1] < edge[j] + 2) edge[j] = edge[j + 1] >= 2 ? edge[j + 1] - 2 : 0;
    // j is unsigned and the loop ends only on 0, so kErbBands must be even.
    if (j == 0) break;
  }
  return edge;
}

} // namespace

// Strength scales the attenuation in decibels, not in amplitude: 60 dB at strength 0.5 is 30 dB, a
// floor of about 0.032. Strength 0 gives exactly 1, which makes apply_network ignore the network's
// gains and coefficients. Non-finite settings fall back to strength 1 and 60 dB.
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
    // Written first, so that a band without a usable pair of edges reports 0 instead of an old
    // value.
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

// The ring needs one slot more than the lookahead, as the current frame is stored before the
// delayed one is read.
DenoisePath::DenoisePath(std::size_t df_bins_in, std::size_t low_bins, std::size_t low_taps,
                         std::size_t lookahead)
    : df_bins(df_bins_in),
      deep_filter(df_bins_in, low_bins, low_taps),
      spectral_ring((lookahead + 1) * kSpectrumBins),
      features(FrameFeatures::make(df_bins_in)),
      outputs(FrameOutputs::make(df_bins_in, low_bins, low_taps)),
      output_hop(kHopLength, 0.0f),
      echo_output_hop(kHopLength, 0.0f),
      echo_analysis_hop(kHopLength, 0.0f) {}

// Leaves echo_canceller and state_snapshot alone; the callers deal with those.
void DenoisePath::reset() {
  input_stft.reset();
  far_end_stft.reset();
  echo_stft.reset();
  erb_means = {};
  far_end_means = {};
  echo_means = {};
  far_end_position.reset();
  echo_position.reset();
  band_power_mean = 0.0f;
  band_power_mean_set = false;
  deep_filter.reset();
  std::fill(spectral_ring.begin(), spectral_ring.end(), std::complex<double>{});
  frame_count = 0;
  outputs.reset();
}

// Working buffers shared by both paths. bin_gains starts at 1, so a bin that no band covers passes
// unchanged.
SpectralStage::SpectralStage(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
                             std::size_t lookahead_in)
    : identity_outputs(FrameOutputs::make(df_bins, low_bins, low_taps)),
      spectrum(kSpectrumBins),
      bin_gains(kSpectrumBins, 1.0f),
      magnitudes(df_bins, 0.0),
      lookahead(lookahead_in) {}

// Validates what the backend reports before any buffer is sized from it. backend must not be null.
core::Expected<DenoiseEngine, std::string> DenoiseEngine::create(
    const DenoiseParams& params, DenoiseBackendPtr backend,
    std::optional<std::uint32_t> aligner_search_range_ms) {
  std::optional<DelayAligner> aligner;
  if (aligner_search_range_ms) {
    auto built = DelayAligner::create(*aligner_search_range_ms);
    if (!built) return core::unexpected(std::move(built).error());
    aligner.emplace(std::move(built).value());
  }
  const std::uint64_t lookahead = backend->lookahead_frames();
  if (lookahead > kMaxLookaheadFrames) return core::unexpected("backend lookahead over 8 frames");
  const std::uint64_t df_bins = backend->df_bins();
  if (df_bins < 1 || df_bins > kSpectrumBins) {
    return core::unexpected("backend deep-filter bins out of range");
  }
  const auto [low_bins, low_taps] = backend->df_low();
  // The low band is either absent, with bins and taps both 0, or has both.
  if (low_bins > df_bins || low_taps >= kMaxLowBandTaps || ((low_bins == 0) != (low_taps == 0))) {
    return core::unexpected("backend low-band filter out of range");
  }
  if (backend->aux_est() && !aligner) {
    return core::unexpected(
        "a model with aux_est needs the aligner (the echo canceller runs on its copy)");
  }
  // Read now, because backend is moved into the engine on the next line.
  const bool aux = backend->aux_est();
  DenoiseEngine engine(params, std::move(backend), df_bins, low_bins, low_taps, lookahead,
                       std::move(aligner));
  // The second path, the hop history and the state copies exist only with an aligner, so code that
  // uses them may rely on aligner_ being set.
  if (engine.aligner_) {
    const std::size_t state = engine.backend_->state_size();
    engine.second_.emplace(df_bins, low_bins, low_taps, lookahead);
    engine.second_->state_snapshot.assign(state, 0.0f);
    engine.primary_.state_snapshot.assign(state, 0.0f);
    engine.primary_state_.assign(state, 0.0f);
    engine.history_hops_.assign(kHistoryHops * kHopLength, 0.0f);
    engine.history_hints_.assign(kHistoryHops, {});
    engine.history_primary_power_.assign(kHistoryHops, 0.0f);
    engine.history_second_power_.assign(kHistoryHops, 0.0f);
    engine.history_class_.assign(kHistoryHops, 0);
    engine.crossfade_hop_.assign(kHopLength, 0.0f);
  }
  if (aux) {
    auto enabled = engine.enable_echo_canceller();
    if (!enabled) return core::unexpected(std::move(enabled).error());
  }
  return engine;
}

// aux_estimate_ reads backend_, and members are initialised in declaration order, so backend_ has
// to be declared first.
DenoiseEngine::DenoiseEngine(const DenoiseParams& params, DenoiseBackendPtr backend,
                             std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
                             std::size_t lookahead, std::optional<DelayAligner> aligner)
    : primary_(df_bins, low_bins, low_taps, lookahead),
      backend_(std::move(backend)),
      stage_(df_bins, low_bins, low_taps, lookahead),
      input_hop_(kHopLength, 0.0f),
      lookahead_(lookahead),
      aux_estimate_(backend_->aux_est()),
      aligner_(std::move(aligner)),
      aligned_far_hop_(kHopLength, 0.0f),
      far_read_hop_(kHopLength, 0.0f) {
  set_strength(params);
}

void DenoiseEngine::set_strength(const DenoiseParams& params) {
  params_ = params;
  floor_ = gain_floor(params);
}

// Both paths get the same tuning, because a switch may copy canceller state from one to the other
// and later swap them. Clearing the positions makes cancel_echo prime the new canceller's empty
// reference on the next estimate.
core::Expected<void, std::string> DenoiseEngine::enable_echo_canceller(
    std::optional<EchoCancellerTuning> tuning) {
  if (!aligner_) return core::unexpected(std::string("the echo canceller needs the aligner"));
  echo_mode_ = 1;
  primary_.echo_canceller = std::make_unique<EchoCanceller>(tuning.value_or(EchoCancellerTuning{}));
  primary_.echo_position.reset();
  if (second_) {
    second_->echo_canceller = std::make_unique<EchoCanceller>(tuning.value_or(EchoCancellerTuning{}));
    second_->echo_position.reset();
  }
  return {};
}

void DenoiseEngine::reset() {
  primary_.reset();
  near_stft_.reset();
  echo_ran_ = false;
  if (primary_.echo_canceller) primary_.echo_canceller->reset();
  if (second_ && second_->echo_canceller) second_->echo_canceller->reset();
  backend_->reset_state();
  if (second_) {
    second_->reset();
    std::fill(second_->state_snapshot.begin(), second_->state_snapshot.end(), 0.0f);
  }
  // Drops a trial or fade in progress, along with the delay estimate it was based on.
  echo_path_ = {};
  estimate_.reset();
  history_count_ = 0;
  if (aligner_) aligner_->reset();
}

// samples is both input and output, so the attenuation can be tracked only after run_hop has
// replaced the contents. A span of the wrong length is refused before any state changes.
bool DenoiseEngine::process_hop(std::span<float> samples, const HopInput& hop) {
  if (samples.size() != kHopLength) return false;
  const DenormalGuard denormals;
  run_hop(samples, hop);
  if (aligner_ && params_.echo_assist) track_echo_attenuation(samples);
  return true;
}

// The order of steps matters. The aligner and canceller run first, because analysis works on the
// canceller's output. analyze_input clears the far-end and echo features, so they are filled after
// it. primary_ must be synthesised before a trial or crossfade, since those reuse stage_.
void DenoiseEngine::run_hop(std::span<float> samples, const HopInput& hop) {
  hop_count_ = saturating_increment(hop_count_);

  double power = 0.0;
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const float x = samples[n];
    // Non-finite samples become 0 here, before they can settle in filter histories and running
    // means.
    input_hop_[n] = std::isfinite(x) ? std::clamp(x, -kInputClamp, kInputClamp) : 0.0f;
    power += static_cast<double>(input_hop_[n]) * input_hop_[n];
  }
  input_power_[hop_count_ % input_power_.size()] =
      static_cast<float>(power / static_cast<double>(kHopLength));

  const float external = clamp_hint(hop.external_hint);
  const float keyboard = params_.keyboard_assist ? clamp_hint(hop.keyboard_hint) : 0.0f;

  echo_ran_ = false;
  // Recorded early, because a switch started later in this hop counts the hop as part of its
  // replay.
  if (aligner_) record_history(external, keyboard);
  std::optional<AlignResult> aligned;
  if (aligner_ && params_.echo_assist) {
    aligned = run_aligner(hop);
    if (aligned && echo_mode_ == 1) cancel_echo(*aligned);
  }
  const std::span<const float> analysed =
      echo_ran_ ? std::span<const float>(primary_.echo_output_hop) : std::span<const float>(input_hop_);

  // Without a spectrum the hop goes out unprocessed, apart from the clamping and limiting.
  if (!analyze_input(primary_, analysed, external, keyboard)) {
    fallback_hops_ = saturating_increment(fallback_hops_);
    write_limited(input_hop_, samples);
    return;
  }
  if (echo_ran_ && aux_estimate_) echo_features(primary_);
  if (params_.echo_assist) {
    if (aligner_) {
      follow_far_end(aligned);
    } else {
      far_end_features(hop);
    }
  }

  const bool network_ok = apply_network(primary_);
  const bool synthesized = primary_.input_stft.synthesize(stage_.spectrum, primary_.output_hop);
  // A failed network call still yields output, since apply_network carries on with reset outputs;
  // here it is only counted.
  if (!network_ok) fallback_hops_ = saturating_increment(fallback_hops_);
  lsnr_ = std::isfinite(primary_.outputs.lsnr) ? primary_.outputs.lsnr : 0.0f;
  if (!synthesized) {
    fallback_hops_ = saturating_increment(fallback_hops_);
    write_limited(input_hop_, samples);
    return;
  }
  if (!second_) {
    write_limited(primary_.output_hop, samples);
    return;
  }
  // record_history has already advanced the count, so this hop sits at one less.
  const std::uint64_t slot = (history_count_ - 1) % kHistoryHops;
  history_primary_power_[slot] = mean_square(primary_.output_hop);
  history_class_[slot] = 0;
  if (aligner_->far_active()) {
    // Class 1 marks the hops that count for the echo ratio: far end active, with neither
    // echo_seen() nor near_talk().
    history_class_[slot] = (aligner_->echo_seen() || aligner_->near_talk()) ? 2 : 1;
  }
  // mode is 0 when idle, 1 while second_ is on trial, 2 during the crossfade and 3 while holding
  // after a switch.
  if (echo_path_.mode == 2) {
    crossfade();
    write_limited(crossfade_hop_, samples);
    return;
  }
  if (echo_path_.mode == 1) {
    run_trial();
    // On the hop of a switch the old path's output (now the second path's)
    // is still the one heard; the crossfade starts with the next hop.
    if (echo_path_.mode == 2) {
      write_limited(second_->output_hop, samples);
      return;
    }
  }
  write_limited(primary_.output_hop, samples);
}

void DenoiseEngine::track_echo_attenuation(std::span<const float> output) {
  // The ring holds the input power of the last four hops; the output of this
  // hop answers the input of two hops back.
  const float input = input_power_[(hop_count_ - 2) % input_power_.size()];
  if (!(input > kEchoInputPower)) return;
  const double output_power = mean_square(output);
  const double ratio = 10.0 * std::log10((static_cast<double>(input) + 1e-12) / (output_power + 1e-12));
  (void)aligner_->track_echo_attenuation(static_cast<float>(ratio));
}

bool DenoiseEngine::analyze_input(DenoisePath& path, std::span<const float> hop,
                                  float external_hint, float keyboard_hint) {
  if (!path.input_stft.analyze(hop)) return false;
  const auto spectrum = path.input_stft.spectrum();
  // apply_network advances frame_count before it reads, which lands on the oldest slot. With a
  // lookahead of 2, frame 5 is written to slot 2, and slot 0, holding frame 3, is read.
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
  // The scale uses the mean from before this frame, except on the first frame, which seeds the
  // mean with its own power.
  const float w = 1.0f / std::sqrt(1e-10f + path.band_power_mean);
  for (std::size_t i = 0; i < path.df_bins; ++i) {
    path.features.re[i] = static_cast<float>(spectrum[i].real()) * w;
    path.features.im[i] = static_cast<float>(spectrum[i].imag()) * w;
  }
  path.band_power_mean += (p - path.band_power_mean) * kMeanRate;

  // Zeroed on each hop, so that a feature nobody fills afterwards reads as 0 rather than as an old
  // value.
  path.features.far_end.fill(0.0f);
  path.features.echo_out.fill(0.0f);
  path.features.external_hint = external_hint;
  path.features.keyboard_hint = keyboard_hint;
  return true;
}

void DenoiseEngine::far_end_features(const HopInput& hop) {
  DenoisePath& path = primary_;
  // When the far end has the wrong length, the zeros from analyze_input stand, and neither the
  // transform history nor the means move.
  if (hop.far_end.size() != kHopLength || !path.far_end_stft.analyze(hop.far_end)) return;
  std::array<float, kErbBands> powers{};
  band_powers(band_edges(), path.far_end_stft.spectrum(), powers);
  log_features(powers, path.far_end_means, path.features.far_end);
}

std::optional<AlignResult> DenoiseEngine::run_aligner(const HopInput& hop) {
  // The aligner compares against the near signal before cancellation, since the canceller would
  // remove the very echo that reveals the delay. stage_.band_powers is only borrowed;
  // analyze_input overwrites it later in the hop.
  if (!near_stft_.analyze(input_hop_)) return std::nullopt;
  band_powers(band_edges(), near_stft_.spectrum(), stage_.band_powers);
  const AlignResult result = aligner_->process(hop.far_end, stage_.band_powers);
  // Renewed on each hop, so estimate_ stays empty unless the aligner has a candidate in range now.
  estimate_.reset();
  if (aligner_->candidate_progress() >= kEstimateThreshold) {
    const ProvisionalOffset provisional = aligner_->provisional_offset();
    if (provisional.in_range) estimate_ = provisional.offset;
  }
  return result;
}

void DenoiseEngine::cancel_echo(const AlignResult& result) {
  DenoisePath& path = primary_;
  if (!path.echo_canceller) return;
  if (result.kind == AlignKind::NoEstimate) {
    // Forgetting the position makes the next estimate prime the reference again.
    path.echo_position.reset();
    return;
  }
  const std::uint64_t position = aligner_->applied_offset();
  if (!path.echo_position) {
    fill_aligned_far_end(path, position);
    path.echo_position = position;
  } else {
    // Signed, so that a shorter delay gives a negative shift. The division drops moves under a
    // hop: from 1000, a position of 1400 changes nothing and reads continue at 1000, while 1500
    // gives a shift of 1.
    const auto moved = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(*path.echo_position);
    const std::int64_t hops = moved / static_cast<std::int64_t>(kHopLength);
    if (hops != 0) {
      // Start the reference over at the new position. A drift of the held
      // delay keeps the echo where it was, so the filter follows the move
      // with its segments. A new lock a hop or more away is a new echo path:
      // the shift would push the old response out of the filter and leave
      // an adapted canceller with nothing to scale its step by, which never
      // converges again, so the filter starts over instead.
      fill_aligned_far_end(path, position);
      if (result.kind == AlignKind::NewLock) {
        path.echo_canceller->reset_filters();
      } else {
        path.echo_canceller->shift_segments(hops);
      }
      path.echo_position = position;
    }
  }
  // Reads at the stored position, which may differ from the aligner's by less than a hop, so that
  // the adapted filter stays matched to its reference.
  aligner_->read_reference(*path.echo_position, 0, aligned_far_hop_);
  path.echo_canceller->update(input_hop_, aligned_far_hop_, path.echo_output_hop,
                              path.echo_analysis_hop);
  echo_ran_ = true;
}

void DenoiseEngine::fill_aligned_far_end(DenoisePath& path, std::uint64_t position) {
  path.echo_canceller->clear_reference();
  const std::uint64_t stored = aligner_->hop_counter();
  // Oldest hop first, stopping one hop back, because update takes the current hop itself.
  for (std::uint64_t back = std::min(kPrimingHops, stored); back >= 1; --back) {
    aligner_->read_reference(position, back, far_read_hop_);
    path.echo_canceller->push_reference(far_read_hop_);
  }
}

void DenoiseEngine::echo_features(DenoisePath& path) {
  if (!path.echo_stft.analyze(path.echo_analysis_hop)) return;
  std::array<float, kErbBands> powers{};
  band_powers(band_edges(), path.echo_stft.spectrum(), powers);
  log_features(powers, path.echo_means, path.features.echo_out);
}

void DenoiseEngine::follow_far_end(const std::optional<AlignResult>& result) {
  DenoisePath& path = primary_;
  // Noted before the position can be cleared, as drive_echo_path picks the replay length from it.
  const bool had_position = path.far_end_position.has_value();
  if (!result || result->kind == AlignKind::NoEstimate) {
    path.far_end_position.reset();
    drive_echo_path(result, had_position);
    return;
  }
  const float refined = aligner_->refined_delay();
  const std::uint64_t delay = refined > 0.0f ? static_cast<std::uint64_t>(std::lround(refined)) : 0;
  std::array<float, kErbBands> powers{};
  if (result->kind == AlignKind::NewLock || result->offset_changed || !path.far_end_position ||
      *path.far_end_position != delay) {
    // A frame overlaps two hops. Feeding the previous hop at the new delay keeps the next frame
    // from joining audio read at two different delays.
    path.far_end_stft.reset();
    aligner_->read_reference(delay, 1, far_read_hop_);
    (void)path.far_end_stft.analyze(far_read_hop_);
  }
  if (result->kind == AlignKind::NewLock) {
    // Warm the means on the stored far end that lines up with the past hops.
    path.far_end_means = {};
    // Rounded to the nearest hop: 1000 samples give 2, so the loop wants hops 101 down to 2 back,
    // oldest first. It runs for the sake of the means; the features it writes give way to those of
    // the current hop.
    const std::uint64_t delay_hops = (delay + kHopLength / 2) / kHopLength;
    const std::uint64_t available =
        std::min(aligner_->hop_counter(), aligner_->far_band_history_length());
    for (std::uint64_t k = kWarmingFrames; k >= 1; --k) {
      const std::uint64_t back = delay_hops + k - 1;
      if (back >= available) continue;
      const auto stored = aligner_->far_band_history(back);
      std::copy(stored.begin(), stored.end(), powers.begin());
      log_features(powers, path.far_end_means, path.features.far_end);
    }
  }
  aligner_->read_reference(delay, 0, far_read_hop_);
  if (path.far_end_stft.analyze(far_read_hop_)) {
    band_powers(band_edges(), path.far_end_stft.spectrum(), powers);
    log_features(powers, path.far_end_means, path.features.far_end);
  }
  path.far_end_position = delay;
  drive_echo_path(result, had_position);
}

bool DenoiseEngine::apply_network(DenoisePath& path) {
  const bool ok = backend_->process_frame(path.features, path.outputs);
  if (!ok) path.outputs.reset();

  path.frame_count += 1;
  const std::size_t ring_slot = path.frame_count % (lookahead_ + 1);
  std::copy_n(path.spectral_ring.begin() + ring_slot * kSpectrumBins, kSpectrumBins,
              stage_.spectrum.begin());

  for (std::size_t j = 0; j < kErbBands; ++j) {
    const float g = path.outputs.gains[j];
    // A non-finite gain becomes 1, passing the band instead of muting it. The floor then bounds
    // how far any band is attenuated.
    const float bounded = std::isfinite(g) ? std::clamp(g, 0.0f, 1.0f) : 1.0f;
    stage_.band_gains[j] = std::max(bounded, floor_);
  }
  // Taken before the gains are applied, so the deep filter may restore a bin up to its
  // unattenuated level but not above it.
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
  // At a floor of 1 each band gain is 1 too, and identity_outputs keeps the network's coefficients
  // out of the result. The filter still runs, so its history is current if the strength is raised
  // later.
  const FrameOutputs& coefficients = floor_ < 1.0f ? path.outputs : stage_.identity_outputs;
  path.deep_filter.apply(stage_.spectrum, stage_.magnitudes, coefficients);
  return ok;
}

void DenoiseEngine::record_history(float external_hint, float keyboard_hint) {
  const std::uint64_t slot = history_count_ % kHistoryHops;
  std::copy(input_hop_.begin(), input_hop_.end(),
            history_hops_.begin() + static_cast<std::ptrdiff_t>(slot * kHopLength));
  history_hints_[slot] = {external_hint, keyboard_hint};
  // The slot may still hold the powers of the hop recorded 101 hops ago.
  history_primary_power_[slot] = 0.0f;
  history_second_power_[slot] = 0.0f;
  history_class_[slot] = 0;
  history_count_ += 1;
}

// Decides when second_ is started, restarted or dropped. With an alignment, a restart launches a
// trial at the applied offset unless one is already running within 240 samples of it, and a new
// lock without a restart ends any trial. Without an alignment, the provisional estimate_ can
// launch a trial early; that trial ends when the estimate disappears and starts over when it moves
// by more than 240 samples.
void DenoiseEngine::drive_echo_path(const std::optional<AlignResult>& result, bool had_position) {
  EchoPathTracking& t = echo_path_;
  if (result && result->kind != AlignKind::NoEstimate) {
    if (t.mode == 3) {
      // The hold lasts while the aligner holds its lock; a new lock means the
      // echo path moved, and its restart brings up a second path below.
      if (result->kind == AlignKind::Held) return;
      t.mode = 0;
    }
    if (t.mode > 1) return;
    const std::uint64_t position = aligner_->applied_offset();
    if (result->restart) {
      const bool same_trial = t.mode == 1 && gap(t.switch_position, position) <= kSamePosition;
      if (!same_trial) {
        // An earlier far-end position shortens the replay from 101 hops to 36, which the trial
        // catches up in 9 calls instead of 25.
        switch_echo_path(true, position, had_position ? kKnownReplayWindow : kFreshReplayWindow);
      }
    } else if (result->kind == AlignKind::NewLock) {
      t.mode = 0;
    }
    return;
  }
  if (t.mode == 0) {
    if (estimate_) switch_echo_path(true, *estimate_, kFreshReplayWindow);
  } else if (t.mode == 1) {
    if (!estimate_) {
      t.mode = 0;
    } else if (gap(*estimate_, t.switch_position) > kSamePosition) {
      switch_echo_path(true, *estimate_, kFreshReplayWindow);
    }
  }
}

// Rebuilds second_ for a new delay and queues recorded hops for run_trial; no near-end audio is
// processed here. primary_ keeps its signal state, and the backend's live state is put back before
// the rest is set up.
void DenoiseEngine::switch_echo_path(bool start, std::uint64_t position,
                                     std::uint64_t replay_window) {
  DenoisePath& path = *second_;
  EchoPathTracking& t = echo_path_;
  path.reset();
  // The new path starts from a zero recurrent state; the primary keeps its own.
  backend_->save_state(primary_state_);
  backend_->reset_state();
  backend_->save_state(path.state_snapshot);
  backend_->load_state(primary_state_);

  const std::uint64_t oldest = history_count_ > kHistoryHops ? history_count_ - kHistoryHops : 0;
  const std::uint64_t window =
      history_count_ > replay_window + 1 ? history_count_ - (replay_window + 1) : 0;
  // With 300 hops recorded and a window of 100, both limits give 199, so the replay begins with
  // hops 199 to 299.
  t.replay_start = std::max(oldest, window);
  t.replay_next = t.replay_start;
  t.replayed = 0;
  t.switch_position = position;
  t.trial_started = start;
  t.trial_position_known = true;

  path.echo_position = position;
  // The refined delay belongs to the current lock, so it is used only when the new position is
  // that lock's.
  const bool at_lock = aligner_->locked() && aligner_->applied_offset() == position;
  const float refined = aligner_->refined_delay();
  path.far_end_position = at_lock && refined > 0.0f
                              ? static_cast<std::uint64_t>(std::lround(refined))
                              : position + kFrameLength;  // the canceller covers the first 960 samples

  if (start && echo_mode_ == 1 && path.echo_canceller && primary_.echo_canceller) {
    // Copying an adapted filter spares the new path the time to converge.
    if (primary_.echo_canceller->adapted()) {
      path.echo_canceller->copy_state_from(*primary_.echo_canceller);
    } else {
      path.echo_canceller->reset();
    }
    // Prime with the far end that precedes the first replayed hop.
    const std::uint64_t first_back = history_count_ - 1 - t.replay_start;
    const std::uint64_t ring_hops = aligner_->ring_length() / kHopLength;
    for (std::uint64_t k = kPrimingHops; k >= 1; --k) {
      const std::uint64_t back = first_back + k;
      if (back + 2 >= ring_hops || back >= aligner_->hop_counter()) continue;
      aligner_->read_reference(position, back, far_read_hop_);
      path.echo_canceller->push_reference(far_read_hop_);
    }
  }
  t.mode = 1;
  t.trial_counter = 0;
  if (t.switch_count < std::numeric_limits<std::uint32_t>::max()) ++t.switch_count;
  // NaN marks the ratio as not yet measured; passing it on keeps the aligner from using the figure
  // of an earlier trial.
  t.echo_ratio = std::numeric_limits<float>::quiet_NaN();
  aligner_->set_echo_return_ratio(t.echo_ratio);
}

// The backend has one live recurrent state, so a path's own state waits in state_snapshot while
// the other runs. Calls come in pairs; without the second, the next primary_ hop would continue
// from the other path's state.
void DenoiseEngine::swap_backend_state(DenoisePath& from, DenoisePath& to) {
  backend_->save_state(from.state_snapshot);
  backend_->load_state(to.state_snapshot);
}

// Advances second_ by up to five recorded hops and judges it once it has caught up with the live
// signal. Each verdict of more than 6 dB louder than primary_ over the last 10 hops is counted,
// and 50 of them end the trial. A single verdict that is not louder makes the switch at once.
void DenoiseEngine::run_trial() {
  EchoPathTracking& t = echo_path_;
  DenoisePath& second = *second_;
  swap_backend_state(primary_, second);
  for (std::uint64_t fed = 0; fed < kReplayPerHop && t.replay_next < history_count_; ++fed) {
    run_history_hop(second, t.replay_next);
    t.replay_next += 1;
    t.replayed += 1;
  }
  swap_backend_state(second, primary_);

  if (t.replay_next < history_count_) return;  // still catching up
  // Number of hops the new path has covered. A longer power window would include hops it did not
  // process.
  const std::uint64_t since = history_count_ - t.replay_start;
  if (since >= kRatioHops) {
    t.echo_ratio = static_cast<float>(recent_ratio_db(kRatioHops, true, true));
    aligner_->set_echo_return_ratio(t.echo_ratio);
  }
  if (since < kShortRatioHops) return;
  const double louder = recent_ratio_db(kShortRatioHops, false, false);
  if (std::isfinite(louder) && louder > kLouderDb) {
    if (++t.trial_counter >= kLouderHops) t.mode = 0;
    return;
  }
  // The second path is no louder: it takes over, with a crossfade.
  t.trial_counter = 0;
  // Snapshots travel with their paths in the swap. The live state is stored first, and after the
  // swap primary_.state_snapshot is the one saved when this hop's replay ended.
  backend_->save_state(primary_.state_snapshot);
  std::swap(primary_, second);
  backend_->load_state(primary_.state_snapshot);
  t.mode = 2;
  // From here until the fade ends, replay_start counts faded samples instead of naming a hop.
  t.replay_start = 0;
}

// Takes one recorded hop through a path with the same steps as run_hop, using the hints stored
// with it. The caller must have loaded that path's backend state, and the hop must still be in the
// ring.
void DenoiseEngine::run_history_hop(DenoisePath& path, std::uint64_t index) {
  const std::uint64_t slot = index % kHistoryHops;
  // Far-end reads reach back by the hop's age, so near and far stay paired: with 300 hops
  // recorded, hop 250 reads 49 hops back.
  const std::uint64_t back = history_count_ - 1 - index;
  const std::span<const float> hop(history_hops_.data() + slot * kHopLength, kHopLength);
  std::span<const float> analysed = hop;
  bool echo = false;
  if (echo_mode_ == 1 && params_.echo_assist && path.echo_canceller && path.echo_position) {
    aligner_->read_reference(*path.echo_position, back, aligned_far_hop_);
    path.echo_canceller->update(hop, aligned_far_hop_, path.echo_output_hop, path.echo_analysis_hop);
    analysed = path.echo_output_hop;
    echo = true;
  }
  const auto& hints = history_hints_[slot];
  if (!analyze_input(path, analysed, hints[0], hints[1])) {
    // The unprocessed power stands in, so that the ratios have a value for this hop.
    history_second_power_[slot] = mean_square(hop);
    return;
  }
  if (echo && aux_estimate_) echo_features(path);
  if (params_.echo_assist && path.far_end_position) {
    aligner_->read_reference(*path.far_end_position, back, far_read_hop_);
    if (path.far_end_stft.analyze(far_read_hop_)) {
      std::array<float, kErbBands> powers{};
      band_powers(band_edges(), path.far_end_stft.spectrum(), powers);
      log_features(powers, path.far_end_means, path.features.far_end);
    }
  }
  (void)apply_network(path);
  if (!path.input_stft.synthesize(stage_.spectrum, path.output_hop)) {
    std::copy(hop.begin(), hop.end(), path.output_hop.begin());
  }
  history_second_power_[slot] = mean_square(path.output_hop);
}

void DenoiseEngine::crossfade() {
  EchoPathTracking& t = echo_path_;
  DenoisePath& old_path = *second_;
  // The old path follows the current hop too, so that both sides of the fade
  // are live signals.
  swap_backend_state(primary_, old_path);
  run_history_hop(old_path, history_count_ - 1);
  swap_backend_state(old_path, primary_);
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const std::uint64_t at = t.replay_start + n;
    // The fade takes 1200 samples, two and a half hops, so w reaches 1 in the middle of the third
    // call. Half a sample is added so that the ramp runs evenly from 0.5 / 1200 to 1199.5 / 1200.
    const float w = at < kCrossfadeSamples
                        ? (static_cast<float>(at) + 0.5f) / static_cast<float>(kCrossfadeSamples)
                        : 1.0f;
    crossfade_hop_[n] = w * primary_.output_hop[n] + (1.0f - w) * old_path.output_hop[n];
  }
  t.replay_start += kHopLength;
  if (t.replay_start >= kCrossfadeSamples) {
    // Mode 3 follows when the aligner is locked and the replaced path has no far-end position;
    // drive_echo_path then starts no new trial while that lock is held.
    t.mode = (aligner_->locked() && !old_path.far_end_position) ? 3 : 0;
    t.trial_started = false;
  }
}

double DenoiseEngine::recent_ratio_db(std::uint64_t hops, bool echo_class_only,
                                      bool primary_over_second) const {
  // hops must not exceed kHistoryHops, or slots would be counted twice. NaN means too little data,
  // in the history as a whole or in class 1 hops.
  if (history_count_ < hops) return std::numeric_limits<double>::quiet_NaN();
  double primary = 0.0;
  double second = 0.0;
  std::uint64_t counted = 0;
  for (std::uint64_t i = history_count_ - hops; i < history_count_; ++i) {
    const std::uint64_t slot = i % kHistoryHops;
    if (echo_class_only && history_class_[slot] != 1) continue;
    primary += history_primary_power_[slot];
    second += history_second_power_[slot];
    ++counted;
  }
  if (echo_class_only && counted < kMinEchoHops) return std::numeric_limits<double>::quiet_NaN();
  // The small offsets keep silence finite, so two silent paths compare as 0 dB. Summed powers of
  // 0.04 and 0.01 differ by about 6 dB.
  return primary_over_second ? 10.0 * std::log10((primary + 1e-12) / (second + 1e-12))
                             : 10.0 * std::log10((second + 1e-12) / (primary + 1e-12));
}

// The output routes of run_hop all end here. A non-finite sample leaves as 0, because the limiter
// alone would let NaN through.
void DenoiseEngine::write_limited(std::span<const float> source, std::span<float> out) const {
  for (std::size_t n = 0; n < kHopLength; ++n) {
    const float x = source[n];
    out[n] = limit(std::isfinite(x) ? x : 0.0f);
  }
}

} // namespace vorn::denoise
