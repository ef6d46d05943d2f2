/*
 * Stops a capture's sound and clears its preview at the end, and admits one screen capture at a
 * time through a process-wide flag.
 */
#include "media/native_video/capture_state.h"

namespace vorn::native_video {

namespace {
std::atomic<bool> g_screen_capture_active{false};
} // namespace

void mark_capture_stopping(ScreenCaptureState& capture) {
  std::lock_guard lock(capture.audio_lock);
  if (capture.audio_shared) {
    capture.audio_shared->stop.store(true);
    capture.audio_shared->ready.store(false);
  }
}

void finish_screen_capture(ScreenCaptureState& capture) {
  mark_capture_stopping(capture);
  capture.finished.store(true);
  capture.preview->clear();
}

std::optional<ScreenCaptureClaim> ScreenCaptureClaim::try_claim() {
  bool expected = false;
  // When two threads race here, one swaps false for true; the loser builds no claim, so no
  // destructor frees the winner's flag.
  if (!g_screen_capture_active.compare_exchange_strong(expected, true)) return std::nullopt;
  return ScreenCaptureClaim();
}

bool ScreenCaptureClaim::active() { return g_screen_capture_active.load(); }

ScreenCaptureClaim::~ScreenCaptureClaim() {
  // A moved-from claim has passed the flag on and must leave it set.
  if (held_) g_screen_capture_active.store(false);
}

} // namespace vorn::native_video
