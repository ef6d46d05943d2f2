#pragma once

// What a screen capture shares with the thread that runs it: the preview
// slot, the admission cap, the sound status, and the stop / failed / finished
// flags. One screen capture thread at a time in the process (the room share
// or a Peerweave call's capture): `ScreenCaptureClaim` holds the
// process-wide flag and releases it on every way out.
//
// Thread-safety: flags are atomics; the audio members are under their locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "media/linux_share_audio/desktop_audio.h"
#include "media/native_video/frame_slot.h"

namespace vorn::native_video {

struct ScreenCaptureState {
  explicit ScreenCaptureState(std::uint64_t cap = 0) : fps_cap(cap) {}

  VideoFrameSlotPtr preview = std::make_shared<VideoFrameSlot>();
  // The admission cap in frames per second (0: none); a call's share governor
  // changes it while the capture runs.
  std::atomic<std::uint64_t> fps_cap;
  std::atomic<std::uint64_t> last_frame_us{0};
  std::mutex audio_lock;
  std::shared_ptr<linux_share_audio::DesktopAudioShared> audio_shared;     // guarded by audio_lock
  std::optional<linux_share_audio::DesktopAudioHandle> prepared_audio;     // guarded by audio_lock
  std::atomic<bool> stop{false};
  std::atomic<bool> capture_failed{false};
  std::atomic<bool> finished{false};
};
using ScreenCaptureStatePtr = std::shared_ptr<ScreenCaptureState>;

// Asks the share's sound to stop: `stop` set, `ready` cleared.
void mark_capture_stopping(ScreenCaptureState& capture);
// The capture thread's end: the sound asked to stop, `finished`, preview cleared.
void finish_screen_capture(ScreenCaptureState& capture);

// The process-wide claim on screen capture. Moved into the capture thread
// once it is spawned; released when the last owner goes.
class ScreenCaptureClaim {
 public:
  // Nothing when a screen capture thread exists already.
  [[nodiscard]] static std::optional<ScreenCaptureClaim> try_claim();
  [[nodiscard]] static bool active();

  ScreenCaptureClaim(ScreenCaptureClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ScreenCaptureClaim& operator=(ScreenCaptureClaim&&) = delete;
  ScreenCaptureClaim(const ScreenCaptureClaim&) = delete;
  ~ScreenCaptureClaim();

 private:
  ScreenCaptureClaim() = default;
  bool held_ = true;
};

} // namespace vorn::native_video
