#pragma once

// A screen capture of its own for Peerweave calls, outside the room and
// without a voice session: the same capture loop as a room share, feeding a
// screencast video source that the call attaches to its screen lane. Only
// native desktop capture is offered (no OBS). One screen capture thread at a
// time in the process: a room share and a peer capture exclude each other.
//
// Thread-safety: the handle is used by one caller at a time; it shares only
// the capture state and the first-frame signal with its capture thread.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/media_bindings/video.h>

#include "media/native_video/capture_state.h"
#include "media/native_video/native_capture.h"
#include "media/native_video/seams.h"
#include "media/native_video/share_options.h"

namespace vorn::native_video {

inline constexpr const char* kCaptureInUse = "screen capture is already in use";
inline constexpr const char* kCaptureStopped = "screen capture stopped";

class PeerScreenCapture {
 public:
  // Prepares a capture; nothing is captured yet. Errors: "native desktop
  // capture is not available here" for OBS, the options' own texts.
  [[nodiscard]] static core::Expected<std::unique_ptr<PeerScreenCapture>, std::string> prepare(
      ShareOptions options, bool cap_enabled, std::uint32_t cap_fps, CapturerFactory capturers = kit_capturers());

  PeerScreenCapture(const PeerScreenCapture&) = delete;
  PeerScreenCapture& operator=(const PeerScreenCapture&) = delete;
  // Asks the capture to stop; its thread ends and releases the claim.
  ~PeerScreenCapture();

  // Starts the prepared capture on "vorn-peer-screen-capture"; nothing to do
  // once started. Error: "screen capture is already in use" (remembered: the
  // handle never starts afterwards), or the system's text.
  [[nodiscard]] core::Expected<void, std::string> spawn();
  // Whether the first frame has arrived. Errors: "screen capture stopped",
  // the capture's start failure, "screen capture is already in use" for a
  // handle whose spawn was refused.
  [[nodiscard]] core::Expected<bool, std::string> poll();

  [[nodiscard]] const std::shared_ptr<media_bindings::NativeVideoSource>& source() const { return source_; }
  [[nodiscard]] const ScreenCaptureStatePtr& state() const { return state_; }

 private:
  PeerScreenCapture() = default;

  std::optional<ShareOptions> pending_;
  std::shared_ptr<media_bindings::NativeVideoSource> source_;
  ScreenCaptureStatePtr state_;
  std::optional<std::future<FirstFrameResult>> start_result_;
  CapturerFactory capturers_;
  bool refused_ = false;
};

} // namespace vorn::native_video
