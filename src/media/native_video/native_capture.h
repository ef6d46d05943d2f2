#pragma once

// The capture side of a screen share: the loop that drives one desktop
// capturer at the share's frame rate on the capture thread, and the callback
// that turns each captured picture into an I420 frame fitted to the share's
// size box, hands it to the video source, keeps it as the preview and
// signals the first frame. Peer screen capture for calls runs the same loop.
//
// Thread-safety: runs on the capture thread (a plain thread, never the async
// runtime); the callback runs inside capture_frame() on that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/media_bindings/video.h>

#include "media/native_video/capture_state.h"
#include "media/native_video/seams.h"
#include "media/native_video/share_options.h"

namespace vorn::native_video {

// Success at the first frame, or why there is none. A sender dropped unused
// (the capture stopped first) shows as a broken promise.
using FirstFrameResult = core::Expected<void, std::string>;
using FirstFrameSender = std::promise<FirstFrameResult>;

// Where accepted frames go (the share's video source); answers whether the
// source took the frame.
using FrameSink = std::function<bool(const media_bindings::I420Frame& frame, std::int64_t timestamp_us)>;

inline constexpr const char* kSourceUnavailable = "screen source is unavailable";
inline constexpr const char* kCaptureEnded = "screen capture ended or permission was denied";

// Runs until `capture.stop`: creates the capturer for the options' kind,
// selects the source (except for the portal, whose dialog picks), and asks
// for one frame per interval of the effective rate.
void start_native_capture(const ShareOptions& options, const CapturerFactory& capturers, FrameSink sink,
                          const ScreenCaptureStatePtr& capture, FirstFrameSender first_frame);

// Frames from the capturer, checked, converted and fitted. Exposed for the
// benchmark of the per-frame cost.
[[nodiscard]] core::Expected<media_bindings::I420Frame, std::string> convert_and_fit(const DesktopPicture& picture,
                                                                                    std::uint32_t box_width,
                                                                                    std::uint32_t box_height);

// Whether a picture passes the size checks: 2..8192 per side, at most
// 33,554,432 pixels, 4·width <= stride <= 65,536, pixels present.
[[nodiscard]] bool picture_acceptable(const DesktopPicture& picture);

} // namespace vorn::native_video
