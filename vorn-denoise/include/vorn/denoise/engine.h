#pragma once

// The real-time core of the neural noise suppression: cleans one mono 48 kHz
// microphone signal in hops of 480 float samples. Each hop is analysed into a
// 481-bin spectrum, the backend network turns per-frame features into ERB band
// gains and deep-filter coefficients, and those are applied to the spectrum of
// `lookahead` frames ago before synthesis and a soft limiter. The output lags
// the input by (lookahead + 1) * 480 samples.
//
// Built with an aligner search range, the engine also aligns each hop's far
// end (playback) with the microphone: the far-end features come from the
// aligned copy, an enabled echo canceller cleans the hop before analysis,
// and when the echo path changes a second path with a fresh canceller
// catches up on the last hops and takes over with a 1200-sample crossfade.
// The aligner is told the two paths' output power ratio and keeps a running
// estimate of how much of the input the engine removes while its delay holds.
//
// Threading: an engine is used by one thread at a time (the microphone pump's)
// and holds no locks. Everything is allocated by `create`; `process_hop`,
// `set_strength` and `reset` never allocate.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"
#include "vorn/denoise/aec/echo_canceller.h"
#include "vorn/denoise/align/delay_aligner.h"
#include "vorn/denoise/backend.h"
#include "vorn/denoise/dsp/deepfilter.h"
#include "vorn/denoise/dsp/stft.h"

namespace vorn::denoise {

inline constexpr std::uint64_t kMaxLookaheadFrames = 8;
inline constexpr std::uint64_t kMaxLowBandTaps = 60;  // exclusive

struct DenoiseParams {
  float strength = 1.0f;             // fraction of max_attenuation_db the floor allows
  float max_attenuation_db = 60.0f;  // 0..90
  bool keyboard_assist = true;       // pass the keyboard hint to the network
  bool echo_assist = true;           // use the far-end reference
};

constexpr auto json_describe(const DenoiseParams*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<DenoiseParams>(
      "DenoiseParams", core::UnknownFields::skip,
      json_field("strength", &DenoiseParams::strength, Presence::defaulted),
      json_field("max_attenuation_db", &DenoiseParams::max_attenuation_db, Presence::defaulted),
      json_field("keyboard_assist", &DenoiseParams::keyboard_assist, Presence::defaulted),
      json_field("echo_assist", &DenoiseParams::echo_assist, Presence::defaulted));
}

// The gain floor 10^(-A*S/20) of a parameter record, with non-finite values
// replaced (S by 1, A by 60) and both clamped (S to 0..1, A to 0..90).
[[nodiscard]] float gain_floor(const DenoiseParams& params);

// Side input of one hop.
struct HopInput {
  // Far-end (playback) samples of the same 10 ms; used only when exactly 480.
  // Empty when there is none.
  std::span<const float> far_end;
  float external_hint = 0.0f;  // clamped to 0..1, non-finite counts as 0
  float keyboard_hint = 0.0f;  // as above; passed only with keyboard_assist
};

// The ERB band edges in bins: band j covers edges[j] <= k < edges[j + 1].
[[nodiscard]] const std::array<std::uint64_t, kErbBands + 1>& band_edges();

// Mean power of each band of a 481-bin spectrum; a band that is empty or lies
// outside the spectrum has power 0.
void band_powers(std::span<const std::uint64_t> edges,
                 std::span<const std::complex<double>> spectrum, std::span<float> out);

// Running-mean state of one feature family.
struct FeatureMeans {
  std::array<float, kErbBands> mean{};
  bool set = false;
};

// One processing path: analysis and synthesis, spectral history, deep filter,
// feature means and the network records.
struct DenoisePath {
  DenoisePath(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
              std::size_t lookahead);
  void reset();

  std::size_t df_bins;
  float band_power_mean = 0.0f;
  bool band_power_mean_set = false;
  Stft input_stft;
  Stft far_end_stft;
  DeepFilter deep_filter;
  std::vector<std::complex<double>> spectral_ring;  // (L + 1) * 481
  FrameFeatures features;
  FrameOutputs outputs;
  std::vector<float> output_hop;  // 480
  std::uint64_t frame_count = 0;
  FeatureMeans erb_means;
  FeatureMeans far_end_means;
  // Aligner mode: delay-compensated far-end sample delay of the last far-end
  // hop analysed, and ring offset of the last far hop fed to the canceller.
  std::optional<std::uint64_t> far_end_position;
  std::optional<std::uint64_t> echo_position;
  std::vector<float> echo_output_hop;    // 480: the canceller's output, analysed instead of the input
  std::vector<float> echo_analysis_hop;  // 480: the canceller's echo estimate
  Stft echo_stft;
  FeatureMeans echo_means;
  std::unique_ptr<EchoCanceller> echo_canceller;  // present after enable_echo_canceller
  // Aligner mode: this path's copy of the backend's recurrent state while the
  // other path holds the backend.
  std::vector<float> state_snapshot;
};

// Working buffers shared by an engine's paths.
struct SpectralStage {
  SpectralStage(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps,
                std::size_t lookahead);

  FrameOutputs identity_outputs;
  std::vector<std::complex<double>> spectrum;  // 481
  std::vector<float> bin_gains;                // 481, kept between hops
  std::vector<double> magnitudes;              // D
  std::array<float, kErbBands> band_powers{};
  std::array<float, kErbBands> band_gains{};
  std::size_t lookahead;
};

class DenoiseEngine {
 public:
  // Checks the backend's shape and builds the engine around it. With a search
  // range (ms) the engine also owns a delay aligner that aligns the far end
  // of each hop with the microphone; a model with aux_est then gets its echo
  // canceller at once. Errors: the aligner's "aligner search range must be
  // over 0 ms", "backend lookahead over 8 frames", "backend deep-filter bins
  // out of range", "backend low-band filter out of range", "a model with
  // aux_est needs the aligner (the echo canceller runs on its copy)". On error
  // the backend is destroyed.
  [[nodiscard]] static core::Expected<DenoiseEngine, std::string> create(
      const DenoiseParams& params, DenoiseBackendPtr backend,
      std::optional<std::uint32_t> aligner_search_range_ms = std::nullopt);

  // Cleans one hop in place. False, with nothing changed, unless exactly 480
  // samples are given. Non-finite input counts as 0; output is finite and
  // softly limited below 0.98.
  [[nodiscard]] bool process_hop(std::span<float> samples, const HopInput& hop);

  // Stores the parameters and recomputes the gain floor from the next hop on.
  void set_strength(const DenoiseParams& params);

  // Starts over on a new signal; counters, lsnr, parameters and bin gains stay.
  void reset();

  // Attaches a fresh echo canceller (with `tuning` in place of its defaults)
  // and sets echo mode 1. It runs on the aligner's copy of the far end, so an
  // engine built without a search range answers "the echo canceller needs the
  // aligner" and changes nothing. Allocates; call between hops, not per hop.
  [[nodiscard]] core::Expected<void, std::string> enable_echo_canceller(
      std::optional<EchoCancellerTuning> tuning = std::nullopt);

  // Hops processed since creation.
  [[nodiscard]] std::uint64_t hop_count() const { return hop_count_; }
  // Hops in which the network gave no usable output or no frame was produced.
  [[nodiscard]] std::uint64_t fallback_hops() const { return fallback_hops_; }
  // lsnr of the latest network output (0 when it was not finite).
  [[nodiscard]] float lsnr() const { return lsnr_; }
  [[nodiscard]] std::uint64_t lookahead() const { return lookahead_; }
  [[nodiscard]] std::uint8_t echo_mode() const { return echo_mode_; }
  [[nodiscard]] float floor() const { return floor_; }
  [[nodiscard]] const DenoiseParams& params() const { return params_; }
  [[nodiscard]] const DenoiseBackend& backend() const { return *backend_; }
  // Mean square of the conditioned input of the last four hops, indexed by
  // hop_count mod 4.
  [[nodiscard]] const std::array<float, 4>& input_power_ring() const { return input_power_; }
  // The aligner, when the engine was built with a search range.
  [[nodiscard]] const DelayAligner* aligner() const { return aligner_ ? &*aligner_ : nullptr; }
  // The primary path's echo canceller, once enabled.
  [[nodiscard]] const EchoCanceller* echo_canceller() const { return primary_.echo_canceller.get(); }
  // The echo canceller processed the latest hop.
  [[nodiscard]] bool echo_ran() const { return echo_ran_; }
  // Echo-path switching: 0 idle, 1 a second path catches up on trial, 2
  // crossfade after a switch, 3 hold.
  [[nodiscard]] std::uint8_t echo_path_mode() const { return echo_path_.mode; }
  // Second paths started (saturating).
  [[nodiscard]] std::uint32_t echo_path_switches() const { return echo_path_.switch_count; }
  // Latest 50-hop output power ratio of primary over second path in dB, or
  // NaN; the aligner is handed the same value.
  [[nodiscard]] float echo_ratio_db() const { return echo_path_.echo_ratio; }

 private:
  DenoiseEngine(const DenoiseParams& params, DenoiseBackendPtr backend, std::size_t df_bins,
                std::size_t low_bins, std::size_t low_taps, std::size_t lookahead,
                std::optional<DelayAligner> aligner);

  void run_hop(std::span<float> samples, const HopInput& hop);
  void track_echo_attenuation(std::span<const float> output);
  [[nodiscard]] bool analyze_input(DenoisePath& path, std::span<const float> hop,
                                   float external_hint, float keyboard_hint);
  void far_end_features(const HopInput& hop);
  [[nodiscard]] std::optional<AlignResult> run_aligner(const HopInput& hop);
  void cancel_echo(const AlignResult& result);
  void fill_aligned_far_end(DenoisePath& path, std::uint64_t position);
  void echo_features(DenoisePath& path);
  void follow_far_end(const std::optional<AlignResult>& result);
  void drive_echo_path(const std::optional<AlignResult>& result, bool had_position);
  void switch_echo_path(bool start, std::uint64_t position, std::uint64_t replay_window);
  void record_history(float external_hint, float keyboard_hint);
  void run_trial();
  void run_history_hop(DenoisePath& path, std::uint64_t index);
  void crossfade();
  void swap_backend_state(DenoisePath& from, DenoisePath& to);
  [[nodiscard]] double recent_ratio_db(std::uint64_t hops, bool echo_class_only,
                                       bool primary_over_second) const;
  [[nodiscard]] bool apply_network(DenoisePath& path);
  void write_limited(std::span<const float> source, std::span<float> out) const;

  DenoisePath primary_;
  DenoiseBackendPtr backend_;
  SpectralStage stage_;
  std::vector<float> input_hop_;
  std::uint64_t lookahead_;
  std::uint64_t hop_count_ = 0;
  std::uint64_t fallback_hops_ = 0;
  std::array<float, 4> input_power_{};
  DenoiseParams params_;
  float floor_ = 1.0f;
  float lsnr_ = 0.0f;
  bool aux_estimate_ = false;
  std::uint8_t echo_mode_ = 0;
  // Aligner mode.
  std::optional<DelayAligner> aligner_;
  Stft near_stft_;
  std::vector<float> aligned_far_hop_;  // 480
  std::vector<float> far_read_hop_;     // 480
  bool echo_ran_ = false;
  std::optional<std::uint64_t> estimate_;  // provisional ring offset while searching
  std::optional<DenoisePath> second_;
  // Hop history, slot = hop index mod 101.
  std::vector<float> history_hops_;
  std::vector<std::array<float, 2>> history_hints_;
  std::vector<float> history_primary_power_;
  std::vector<float> history_second_power_;
  std::vector<std::uint8_t> history_class_;
  std::uint64_t history_count_ = 0;
  std::vector<float> primary_state_;  // scratch while the second path holds the backend
  std::vector<float> crossfade_hop_;  // 480
  struct EchoPathTracking {
    std::uint8_t mode = 0;
    bool trial_started = false;
    bool trial_position_known = false;
    std::uint64_t replay_start = 0;  // in mode 2: crossfade progress in samples
    std::uint64_t replay_next = 0;   // next history hop the second path takes
    std::uint64_t switch_position = 0;
    std::uint64_t replayed = 0;
    std::uint32_t trial_counter = 0;
    std::uint32_t switch_count = 0;
    float echo_ratio = std::numeric_limits<float>::quiet_NaN();
  };
  EchoPathTracking echo_path_;
};

} // namespace vorn::denoise
