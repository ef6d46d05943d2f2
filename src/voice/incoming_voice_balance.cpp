/*
 * Measures one voice block by block and scales its samples by a slowly moving gain. `process`
 * filters each frame, gathers energies, a peak and a decimated history, and hands over to
 * `evaluate_block` on the last frame of a block. That method classifies the block, updates the
 * speech, noise and peak estimates and sets a new target gain, which `process` then approaches
 * frame by frame. All state lives in the members, so a block may span several calls, and the calls
 * must come in stream order.
 */
#include "voice/incoming_voice_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn {

namespace {

constexpr std::uint64_t kBlockFrames = 960;
// One frame in six is kept, so a block of 960 frames gives 160 values, exactly the size of
// `history_`.
constexpr std::uint64_t kDecimation = 6;
// Equals e^(−2π·90/48000), a one-pole corner near 90 Hz; the low-pass factor below equals 1 −
// e^(−2π·3200/48000), a corner near 3200 Hz. Both hold only at 48 kHz.
constexpr double kHighPass = 0.9882881514896186;
constexpr double kLowPass = 0.3422162311801544;
// Equals 1 − e^(−1/480): the gain covers about 63 % of the remaining distance in 480 frames, or 10
// ms.
constexpr double kGainSmoothing = 0.002081164700700744;
constexpr double kSilenceLevel = -120.0;
constexpr double kActiveLevel = -100.0;
constexpr double kCrestLimit = 8.0;
constexpr double kBandShare = 0.2;
// At 8 kHz a lag of 16 is a pitch of 500 Hz and a lag of 107 one of about 75 Hz.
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
// In dB per 20 ms block: the gain falls by up to 12 dB a second but rises by at most 3.
constexpr double kStepDown = -0.24;
constexpr double kStepUp = 0.06;
constexpr double kSnap = 1e-6;

// Stops at the maximum, since wrapping to 0 would read as speech heard just now.
std::uint32_t saturating_inc(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// Far wider than the float search can stray from the double one: each lag's
// sum has at most 144 products of values normalised to unit RMS, so its
// error stays below 146 × 2^-24 ≈ 1e-5 of the normalised result.
constexpr double kFloatMargin = 1e-4;

using Lanes = float __attribute__((vector_size(16)));

} // namespace

// Starting from 0 means that a history with only negative correlations gives 0, not a negative
// result.
double pitch_correlation_reference(std::span<const double> history) {
  const std::size_t m = history.size();
  double best = 0.0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag && lag < m; ++lag) {
    double cross = 0.0, energy_now = 0.0, energy_lag = 0.0;
    for (std::size_t k = lag; k < m; ++k) {
      cross += history[k] * history[k - lag];
      energy_now += history[k] * history[k];
      energy_lag += history[k - lag] * history[k - lag];
    }
    const double product = energy_now * energy_lag;
    if (product > kEnergyGuard) best = std::max(best, cross / std::sqrt(product));
  }
  return best;
}

double pitch_correlation(std::span<const double> history) {
  constexpr std::size_t kCapacity = 160;
  // Only the first 160 values count, and with 16 or fewer no lag has a pair to compare.
  const std::size_t m = std::min(history.size(), kCapacity);
  if (m <= kMinLag) return 0.0;
  // head[j] = sum of the first j squares, tail[j] = sum of the squares from
  // j on: each lag's two energies are two look-ups, summed without cancelling.
  std::array<double, kCapacity + 1> head, tail;
  std::array<double, kCapacity> squares;
  head[0] = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    squares[k] = history[k] * history[k];
    head[k + 1] = head[k] + squares[k];
  }
  tail[m] = 0.0;
  for (std::size_t k = m; k-- > 0;) tail[k] = tail[k + 1] + squares[k];
  if (!(head[m] > 0.0)) return 0.0;
  // Normalised to unit RMS, so that float neither underflows nor overflows.
  const double scale = 1.0 / std::sqrt(head[m] / static_cast<double>(m));
  std::array<float, kCapacity> h;
  for (std::size_t k = 0; k < m; ++k) h[k] = static_cast<float>(history[k] * scale);

  double best = 0.0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag && lag < m; ++lag) {
    // The newer part of the pairs is history[lag..m), the older part history[0..m − lag). With m =
    // 160 and lag = 100 these are values 100 to 159, tail[100], and 0 to 59, head[60]. Both sums
    // are unscaled, so the guard means the same as in the reference.
    const double product = tail[lag] * head[m - lag];
    if (!(product > kEnergyGuard)) continue;
    // Two lanes of four products each; the compiler keeps them in registers.
    Lanes first{}, second{};
    std::size_t k = lag;
    for (; k + 8 <= m; k += 8) {
      Lanes a, b, c, d;
      // Copied with memcpy because `k - lag` can start at any index, while dereferencing a `Lanes`
      // pointer would require 16-byte alignment.
      std::memcpy(&a, &h[k], sizeof a);
      std::memcpy(&b, &h[k - lag], sizeof b);
      std::memcpy(&c, &h[k + 4], sizeof c);
      std::memcpy(&d, &h[k + 4 - lag], sizeof d);
      first += a * b;
      second += c * d;
    }
    float rest = 0.0F;
    for (; k < m; ++k) rest += h[k] * h[k - lag];
    const double cross = (static_cast<double>(first[0]) + first[1] + first[2] + first[3]) +
                         (static_cast<double>(second[0]) + second[1] + second[2] + second[3]) + rest;
    // The square root and division only for a lag that may beat the best.
    const double norm = scale * scale;
    // `cross` carries the factor `norm`, so the energies are scaled to match. Comparing squares
    // loses the sign, hence the separate test for a positive `cross`.
    if (cross > 0.0 && cross * cross > best * best * (norm * norm * product)) {
      best = std::max(best, cross / (norm * std::sqrt(product)));
    }
  }
  // Close to the voicing threshold the decision is the double one's.
  if (std::fabs(best - kCorrelationThreshold) < kFloatMargin) return pitch_correlation_reference(history.first(m));
  return best;
}

void IncomingVoiceBalance::reset_analysis() {
  // The gain in use survives the reset, so switching on or off causes no jump in loudness.
  // Everything else returns to its default, including `enabled_` and `lead_in_`, so the caller
  // must set those two afterwards.
  const double applied = applied_gain_;
  *this = IncomingVoiceBalance();
  applied_gain_ = applied;
}

void IncomingVoiceBalance::process(std::span<float> samples, bool enabled, std::uint64_t lead_in_frames) {
  if (enabled != enabled_) {
    reset_analysis();
    enabled_ = enabled;
    if (enabled) lead_in_ = lead_in_frames;
  }
  // Once the gain is back at exactly 1 a disabled voice costs nothing, and its samples pass
  // untouched, non-finite ones included.
  if (!enabled && applied_gain_ == 1.0) return;
  // An odd last sample has no partner and is left as it is.
  const std::size_t count = samples.size() & ~static_cast<std::size_t>(1);
  if (count == 0) return;
  auto finite_or_zero = [](double x) { return std::isfinite(x) ? x : 0.0; };

  if (!enabled) {
    for (std::size_t i = 0; i < count; i += 2) {
      double g = applied_gain_ + (target_gain_ - applied_gain_) * kGainSmoothing;
      // Snapping to exactly 1 is what lets the equality test above succeed. From a gain of 2 the
      // glide gets here after about 6,630 frames, or 138 ms.
      if (std::fabs(g - 1.0) < kSnap) g = 1.0;
      samples[i] = static_cast<float>(finite_or_zero(samples[i] * g));
      samples[i + 1] = static_cast<float>(finite_or_zero(samples[i + 1] * g));
      applied_gain_ = g;
    }
    return;
  }

  std::size_t i = 0;
  // Lead-in: the analysis has not begun; the gain only glides.
  for (; lead_in_ > 0 && i < count; i += 2, --lead_in_) {
    // The target is still 1 from the reset, so an earlier gain fades out here. Any remaining
    // lead-in carries over to the next call, and `frame_counter_` stays 0 until it is used up.
    applied_gain_ += (target_gain_ - applied_gain_) * kGainSmoothing;
    samples[i] = static_cast<float>(finite_or_zero(samples[i]) * applied_gain_);
    samples[i + 1] = static_cast<float>(finite_or_zero(samples[i + 1]) * applied_gain_);
  }

  while (i < count) {
    // The frames up to the end of the block, in locals so that the filters
    // stay in registers; the block's last frame is evaluated before its gain.
    const std::size_t frames_left = static_cast<std::size_t>(kBlockFrames - frame_counter_);
    // With 480-frame calls and no lead-in, the first call ends at frame 480 of the block and only
    // saves its state; the second finds 480 frames left and completes the block.
    const std::size_t end = std::min(count, i + 2 * frames_left);
    double peak = block_peak_, previous = previous_input_, high = high_pass_output_, low = low_pass_output_;
    double full = full_energy_, band = band_energy_, applied = applied_gain_;
    const double target = target_gain_;
    std::uint64_t frame = frame_counter_, length = history_length_;
    std::uint64_t phase = frame % kDecimation;
    const bool completes = end == i + 2 * frames_left;
    for (; i < end; i += 2) {
      const double left = finite_or_zero(samples[i]);
      const double right = finite_or_zero(samples[i + 1]);
      const double abs_left = std::fabs(left), abs_right = std::fabs(right);
      peak = std::max(peak, std::max(abs_left, abs_right));
      // Takes the louder channel with its sign instead of a sum, so channels in opposite phase do
      // not cancel.
      const double x = abs_left >= abs_right ? left : right;
      const double y = (high + x - previous) * kHighPass;
      high = y;
      previous = x;
      const double z = low + (y - low) * kLowPass;
      low = z;
      full += std::max(left * left, right * right);
      band += z * z;
      // The filters run on every frame and only the storing is decimated. `phase` comes from the
      // block's frame count, so the spacing holds across calls.
      if (phase == 0 && length < history_.size()) history_[length++] = z;
      phase = phase + 1 == kDecimation ? 0 : phase + 1;
      ++frame;
      if (completes && i + 2 == end) {
        // `evaluate_block` reads the members, so the locals go back first. They must not be
        // written again afterwards, as that would undo its clearing of the block sums; hence the
        // `!completes` test below.
        block_peak_ = peak, previous_input_ = previous, high_pass_output_ = high, low_pass_output_ = low;
        full_energy_ = full, band_energy_ = band, frame_counter_ = frame, history_length_ = length;
        applied_gain_ = applied;
        evaluate_block();
        applied_gain_ += (target_gain_ - applied_gain_) * kGainSmoothing;
        samples[i] = static_cast<float>(left * applied_gain_);
        samples[i + 1] = static_cast<float>(right * applied_gain_);
        i += 2;
        break;
      }
      applied += (target - applied) * kGainSmoothing;
      samples[i] = static_cast<float>(left * applied);
      samples[i + 1] = static_cast<float>(right * applied);
    }
    if (!completes) {
      block_peak_ = peak, previous_input_ = previous, high_pass_output_ = high, low_pass_output_ = low;
      full_energy_ = full, band_energy_ = band, frame_counter_ = frame, history_length_ = length;
      applied_gain_ = applied;
    }
  }
}

void IncomingVoiceBalance::evaluate_block() {
  const double mean = full_energy_ / static_cast<double>(kBlockFrames);
  const double rms = std::sqrt(mean);
  // An RMS of 1e-5 is −100 dB, so whatever is not above `kActiveLevel` is recorded as −120.
  const double level = rms > 1e-5 ? 20.0 * std::log10(rms) : kSilenceLevel;
  const double crest = mean > 0.0 ? block_peak_ / rms : 0.0;

  bool voiced = false;
  // The cheap tests come first, so the pitch search is skipped for quiet, spiky or mostly
  // out-of-band blocks.
  if (level > kActiveLevel && crest < kCrestLimit && band_energy_ > kBandShare * full_energy_) {
    const double best = pitch_correlation(std::span<const double>(history_.data(), history_length_));
    voiced = best > kCorrelationThreshold && crest > kCrestThreshold;
  }

  level_ring_[ring_index_] = level;
  voiced_ring_[ring_index_] = voiced;
  ring_index_ = (ring_index_ + 1) % level_ring_.size();
  const std::uint64_t previous_count = ring_count_;
  ring_count_ = std::min<std::uint64_t>(ring_count_ + 1, level_ring_.size());

  std::size_t active = 0, voiced_count = 0;
  // With no active block `max - min` is −120, which can never pass as speech spread.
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
      // The first speech block sets the level outright; later ones move it by 2 % of the
      // difference, so −30 with a block at −20 becomes −29.8.
      speech_level_ = calibrated_ ? speech_level_ + (level - speech_level_) * kSpeechSmoothing : level;
      calibrated_ = true;
      updated = true;
    }
  } else {
    blocks_since_speech_ = saturating_inc(blocks_since_speech_);
  }

  // Needs a full ring of steady, mostly active blocks. With 51 blocks since speech, the last block
  // that updated the speech level has left the 50-entry ring. The counter starts at 100, so a new
  // voice can qualify from its 50th block.
  if (previous_count + 1 >= level_ring_.size() && active >= 40 && max - min < 3.0 && blocks_since_speech_ >= 51) {
    noise_floor_ = noise_floor_ <= kActiveLevel ? level : noise_floor_ + (level - noise_floor_) * kFloorSmoothing;
  }

  // Without new peaks the hold halves in about 346 blocks, roughly 7 seconds.
  peak_hold_ = std::max(block_peak_, peak_hold_ * kPeakDecay);

  if (calibrated_) {
    double correction = std::clamp(kTargetLevel - speech_level_, -18.0, 18.0);
    if (std::fabs(correction) < 2.0) correction = 0.0;
    const double noise_room = std::max(kNoiseCeiling - noise_floor_, 0.0);
    // The smallest limit wins. Speech at −40 asks for 16 dB, a noise floor of −55 allows 7, and a
    // held peak of 0.25 allows about 6, so the goal is about 6. The noise and peak limits stop at
    // 0: they restrain a boost but never cause a cut.
    double goal = std::min(correction, noise_room);
    if (peak_hold_ > 0.0) goal = std::min(goal, std::max(20.0 * std::log10(kPeakCeiling / peak_hold_), 0.0));
    // The gain can rise only on a block that updated the speech level, but it may fall on any
    // block, so pauses are not turned up.
    if (updated || goal < target_gain_db_) {
      target_gain_db_ += std::clamp(goal - target_gain_db_, kStepDown, kStepUp);
      target_gain_ = std::pow(10.0, target_gain_db_ / 20.0);
    }
  }

  // The filter states, ring and estimates carry on into the next block. The frame count must
  // return to 0 here, or `process` would find no frames left and its loop would not advance.
  frame_counter_ = 0;
  history_length_ = 0;
  full_energy_ = 0.0;
  band_energy_ = 0.0;
  block_peak_ = 0.0;
}

} // namespace vorn
