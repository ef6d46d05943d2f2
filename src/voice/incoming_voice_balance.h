#pragma once

// A slow automatic gain per incoming voice that brings its speech level
// towards a common target (−24 dBFS) without lifting background noise or
// pushing peaks into clipping. The analysis runs on 20 ms blocks (960 frames
// at 48 kHz): a speech detector (band-limited signal, pitch-range
// autocorrelation, crest factor), one second of block levels, a speech-level
// and a noise-floor estimate and a peak hold. The gain moves at most
// −0.24/+0.06 dB per block and is smoothed per frame.
//
// The mixer staggers its voices: a voice whose analysis starts (new, or the
// flag turned on) may be given a lead-in of frames that only ramp the gain,
// so that its 20 ms blocks end in the other one of the two 10 ms mixer blocks
// and the pitch search of 32 voices never lands in one callback.
//
// Thread-safety: one instance belongs to one voice and is used by the mixer's
// thread only.

#include <array>
#include <cstdint>
#include <span>

namespace vorn {

class IncomingVoiceBalance {
 public:
  IncomingVoiceBalance() { level_ring_.fill(-120.0); }

  // Interleaved stereo samples, changed in place. `lead_in_frames` is used
  // only when this call starts a new analysis (the first enabled call, or the
  // flag changed to on): that many frames pass before the first block begins.
  void process(std::span<float> samples, bool enabled, std::uint64_t lead_in_frames = 0);

  // Whether a call with `enabled` starts a new analysis.
  [[nodiscard]] bool starts_analysis(bool enabled) const noexcept { return enabled && !enabled_; }
  // Frames until the end of the current analysis block (lead-in included);
  // meaningful while enabled.
  [[nodiscard]] std::uint64_t frames_to_evaluation() const noexcept {
    return lead_in_ + (960 - frame_counter_);
  }

  [[nodiscard]] double applied_gain() const noexcept { return applied_gain_; }
  [[nodiscard]] double target_gain_db() const noexcept { return target_gain_db_; }
  [[nodiscard]] double speech_level() const noexcept { return speech_level_; }
  [[nodiscard]] double noise_floor() const noexcept { return noise_floor_; }
  [[nodiscard]] bool calibrated() const noexcept { return calibrated_; }

 private:
  void reset_analysis();
  void evaluate_block();

  std::array<double, 160> history_{};
  std::array<double, 50> level_ring_{};
  std::array<bool, 50> voiced_ring_{};
  double applied_gain_ = 1.0;
  double target_gain_db_ = 0.0;
  double target_gain_ = 1.0;
  std::uint64_t frame_counter_ = 0;
  std::uint64_t history_length_ = 0;
  double full_energy_ = 0.0;
  double band_energy_ = 0.0;
  double block_peak_ = 0.0;
  double previous_input_ = 0.0;
  double high_pass_output_ = 0.0;
  double low_pass_output_ = 0.0;
  std::uint64_t ring_index_ = 0;
  std::uint64_t ring_count_ = 0;
  double speech_level_ = -24.0;
  double noise_floor_ = -120.0;
  double peak_hold_ = 0.0;
  std::uint32_t blocks_since_speech_ = 100;
  std::uint64_t lead_in_ = 0;  // frames before the first block of this analysis
  bool enabled_ = false;
  bool calibrated_ = false;
};

// The pitch search of one block: the largest normalised autocorrelation over
// lags 16..107 of the 8 kHz history, counting only lags whose energy product
// exceeds 1e-24 (0 when none). `pitch_correlation` is the one the balance
// uses (running energies, products in float, redone in double near the
// voicing threshold); `pitch_correlation_reference` recomputes everything in
// double for every lag.
[[nodiscard]] double pitch_correlation(std::span<const double> history);
[[nodiscard]] double pitch_correlation_reference(std::span<const double> history);

} // namespace vorn
