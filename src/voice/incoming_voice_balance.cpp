#include "voice/incoming_voice_balance.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

constexpr std::uint64_t kBlockFrames = 960;
constexpr std::uint64_t kDecimation = 6;
constexpr double kHighPass = 0.9882881514896186;
constexpr double kLowPass = 0.3422162311801544;
constexpr double kGainSmoothing = 0.002081164700700744;
constexpr double kSilenceLevel = -120.0;
constexpr double kActiveLevel = -100.0;
constexpr double kCrestLimit = 8.0;
constexpr double kBandShare = 0.2;
constexpr std::size_t kMinLag = 16;
constexpr std::size_t kMaxLag = 107;
constexpr double kCorrelationThreshold = 0.65;
constexpr double kCrestThreshold = 1.2;
constexpr double kEnergyGuard = 1e-24;
constexpr std::size_t kVoicedNeeded = 12;
constexpr double kSpeechSpread = 4.0;
constexpr double kSpeechSmoothing = 0.02;
constexpr double kFloorSmoothing = 0.04;
constexpr double kPeakDecay = 0.998;
constexpr double kTargetLevel = -24.0;
constexpr double kNoiseCeiling = -48.0;
constexpr double kPeakCeiling = 0.5;
constexpr double kStepDown = -0.24;
constexpr double kStepUp = 0.06;
constexpr double kSnap = 1e-6;

std::uint32_t saturating_inc(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

} // namespace

void IncomingVoiceBalance::reset_analysis() {
  const double applied = applied_gain_;
  *this = IncomingVoiceBalance();
  applied_gain_ = applied;
}

void IncomingVoiceBalance::process(std::span<float> samples, bool enabled) {
  if (enabled != enabled_) {
    reset_analysis();
    enabled_ = enabled;
  }
  if (!enabled && applied_gain_ == 1.0) return;
  const std::size_t count = samples.size() & ~static_cast<std::size_t>(1);
  if (count == 0) return;
  auto finite_or_zero = [](double x) { return std::isfinite(x) ? x : 0.0; };

  if (!enabled) {
    for (std::size_t i = 0; i < count; i += 2) {
      double g = applied_gain_ + (target_gain_ - applied_gain_) * kGainSmoothing;
      if (std::fabs(g - 1.0) < kSnap) g = 1.0;
      samples[i] = static_cast<float>(finite_or_zero(samples[i] * g));
      samples[i + 1] = static_cast<float>(finite_or_zero(samples[i + 1] * g));
      applied_gain_ = g;
    }
    return;
  }

  for (std::size_t i = 0; i < count; i += 2) {
    const double left = finite_or_zero(samples[i]);
    const double right = finite_or_zero(samples[i + 1]);
    block_peak_ = std::max({block_peak_, std::fabs(left), std::fabs(right)});
    const double x = std::fabs(left) >= std::fabs(right) ? left : right;
    const double y = (high_pass_output_ + x - previous_input_) * kHighPass;
    high_pass_output_ = y;
    previous_input_ = x;
    const double z = low_pass_output_ + (y - low_pass_output_) * kLowPass;
    low_pass_output_ = z;
    full_energy_ += std::max(left * left, right * right);
    band_energy_ += z * z;
    if (frame_counter_ % kDecimation == 0 && history_length_ < history_.size()) {
      history_[history_length_++] = z;
    }
    ++frame_counter_;
    if (frame_counter_ == kBlockFrames) evaluate_block();
    applied_gain_ += (target_gain_ - applied_gain_) * kGainSmoothing;
    samples[i] = static_cast<float>(left * applied_gain_);
    samples[i + 1] = static_cast<float>(right * applied_gain_);
  }
}

void IncomingVoiceBalance::evaluate_block() {
  const double mean = full_energy_ / static_cast<double>(kBlockFrames);
  const double rms = std::sqrt(mean);
  const double level = rms > 1e-5 ? 20.0 * std::log10(rms) : kSilenceLevel;
  const double crest = mean > 0.0 ? block_peak_ / rms : 0.0;

  bool voiced = false;
  if (level > kActiveLevel && crest < kCrestLimit && band_energy_ > kBandShare * full_energy_) {
    const std::size_t m = history_length_;
    double best = 0.0;
    for (std::size_t lag = kMinLag; lag <= kMaxLag && lag < m; ++lag) {
      double cross = 0.0, energy_now = 0.0, energy_lag = 0.0;
      for (std::size_t k = lag; k < m; ++k) {
        cross += history_[k] * history_[k - lag];
        energy_now += history_[k] * history_[k];
        energy_lag += history_[k - lag] * history_[k - lag];
      }
      const double product = energy_now * energy_lag;
      if (product > kEnergyGuard) best = std::max(best, cross / std::sqrt(product));
    }
    voiced = best > kCorrelationThreshold && crest > kCrestThreshold;
  }

  level_ring_[ring_index_] = level;
  voiced_ring_[ring_index_] = voiced;
  ring_index_ = (ring_index_ + 1) % level_ring_.size();
  const std::uint64_t previous_count = ring_count_;
  ring_count_ = std::min<std::uint64_t>(ring_count_ + 1, level_ring_.size());

  std::size_t active = 0, voiced_count = 0;
  double max = kSilenceLevel, min = 0.0;
  for (std::size_t i = 0; i < ring_count_; ++i) {
    if (level_ring_[i] <= kActiveLevel) continue;
    ++active;
    if (voiced_ring_[i]) ++voiced_count;
    max = std::max(max, level_ring_[i]);
    min = std::min(min, level_ring_[i]);
  }

  bool updated = false;
  if (voiced && voiced_count >= kVoicedNeeded) {
    blocks_since_speech_ = saturating_inc(blocks_since_speech_);
    if (max - min >= kSpeechSpread) {
      blocks_since_speech_ = 0;
      speech_level_ = calibrated_ ? speech_level_ + (level - speech_level_) * kSpeechSmoothing : level;
      calibrated_ = true;
      updated = true;
    }
  } else {
    blocks_since_speech_ = saturating_inc(blocks_since_speech_);
  }

  if (previous_count + 1 >= level_ring_.size() && active >= 40 && max - min < 3.0 && blocks_since_speech_ >= 51) {
    noise_floor_ = noise_floor_ <= kActiveLevel ? level : noise_floor_ + (level - noise_floor_) * kFloorSmoothing;
  }

  peak_hold_ = std::max(block_peak_, peak_hold_ * kPeakDecay);

  if (calibrated_) {
    double correction = std::clamp(kTargetLevel - speech_level_, -18.0, 18.0);
    if (std::fabs(correction) < 2.0) correction = 0.0;
    const double noise_room = std::max(kNoiseCeiling - noise_floor_, 0.0);
    double goal = std::min(correction, noise_room);
    if (peak_hold_ > 0.0) goal = std::min(goal, std::max(20.0 * std::log10(kPeakCeiling / peak_hold_), 0.0));
    if (updated || goal < target_gain_db_) {
      target_gain_db_ += std::clamp(goal - target_gain_db_, kStepDown, kStepUp);
      target_gain_ = std::pow(10.0, target_gain_db_ / 20.0);
    }
  }

  frame_counter_ = 0;
  history_length_ = 0;
  full_energy_ = 0.0;
  band_energy_ = 0.0;
  block_peak_ = 0.0;
}

} // namespace vorn
