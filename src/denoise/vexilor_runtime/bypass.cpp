/*
 * Feeds each frame's time and outcome into a failure streak, a block of frame times and a longer
 * bypass window, tested in that order. The first test that trips returns at once, so a window that
 * fills on the same frame is judged on a later call. A stall is no verdict: it is kept aside until
 * take_stall reads it.
 */
#include "denoise/vexilor_runtime/bypass.h"

#include <algorithm>
#include <limits>

namespace vorn::vexilor {

namespace {

template <typename T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

} // namespace

void VexilorBypass::clear_block() {
  block_time_ = Nanos::zero();
  block_worst_ = Nanos::zero();
  block_frames_ = 0;
}

BypassVerdict VexilorBypass::note_frame(Nanos elapsed, bool ok, std::uint64_t bypassed) {
  // A hop that reports success but bypassed audio still extends the streak.
  failure_streak_ = ok && bypassed == 0 ? 0 : saturating_add<std::uint32_t>(failure_streak_, 1);
  window_bypassed_ = saturating_add(window_bypassed_, bypassed);
  window_frames_ = saturating_add<std::uint32_t>(window_frames_, 1);
  block_time_ += elapsed;
  block_worst_ = std::max(block_worst_, elapsed);
  block_frames_ = saturating_add<std::uint32_t>(block_frames_, 1);

  if (failure_streak_ >= kShedStreak) return BypassShed{std::string(kShedFailuresText)};

  if (block_frames_ >= kBlockFrames) {
    const Nanos budget = kFrameBudget * block_frames_;
    // Without its slowest frame, scaled back to the whole block.
    Nanos trimmed = block_time_;
    // With 49 frames of 5 ms and one of 100 ms, 345 ms trims to 245 * 50 / 49 = 250 ms, under the
    // 300 ms budget: a stall of 100 ms.
    if (block_frames_ > 1 && block_time_ >= block_worst_) {
      trimmed = (block_time_ - block_worst_) * block_frames_ / (block_frames_ - 1);
    }
    if (trimmed >= budget) {
      const Nanos per_frame = trimmed / block_frames_;
      clear_block();
      return BypassTooSlow{per_frame};
    }
    if (block_time_ >= budget) last_stall_ = block_worst_;
    clear_block();
  }

  if (window_frames_ >= kWindowFrames) {
    const std::uint64_t bypassed_in_window = window_bypassed_;
    window_frames_ = 0;
    window_bypassed_ = 0;
    if (bypassed_in_window > kMaxWindowBypassed) return BypassShed{std::string(kShedBypassedText)};
  }
  return BypassFine{};
}

std::optional<Nanos> VexilorBypass::take_stall() {
  auto stall = last_stall_;
  last_stall_.reset();
  return stall;
}

} // namespace vorn::vexilor
