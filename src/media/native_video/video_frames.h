#pragma once

// Pictures for the web interface, which polls them: one source's newest
// frame, cut down to the size it wants to fill (never enlarged), as I420 or
// RGBA behind a 16-byte little-endian header {format, width, height,
// rotation}. An empty answer means nothing to show or nothing new.
//
// Sources by key: "self" (the screen share's own preview), "self-camera"
// (the camera's), any other text the remote video of that track sid.
//
// Thread-safety: runs on the blocking pool; only one read per session at a
// time (a second one answers empty at once). Locks are held only to take a
// reference; conversion and scaling run on the shared frame without any.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/native_video/frame_slot.h"
#include "media/native_video/remote_video.h"

namespace vorn::native_video {

inline constexpr std::uint32_t kAnswerI420 = 1;
inline constexpr std::uint32_t kAnswerRgba = 2;
inline constexpr std::size_t kAnswerHeaderBytes = 16;
inline constexpr int kMaxSourceSide = 8192;
inline constexpr std::int64_t kMaxSourcePixels = 33'554'432;
inline constexpr std::uint32_t kMinFitSide = 16;
inline constexpr std::uint32_t kMaxFitWidth = 1920;
inline constexpr std::uint32_t kMaxFitHeight = 1080;

// The answer's size for a W0 × H0 picture asked to fill width × height:
// fitted inside the box (16..1920 × 16..1080), never enlarged, even, at least 2.
struct AnswerSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] AnswerSize fit_answer_size(int source_width, int source_height, std::uint32_t width,
                                         std::uint32_t height);

// One picture's answer; empty for a picture outside 2..8192 a side or over
// 33,554,432 pixels.
[[nodiscard]] std::vector<std::uint8_t> encode_frame_answer(const StoredFrame& frame, std::uint32_t width,
                                                            std::uint32_t height, bool rgba);

// The change test, then the answer.
[[nodiscard]] std::vector<std::uint8_t> serve_slot_frame(VideoFrameSlot& slot, std::uint32_t width,
                                                         std::uint32_t height, bool rgba, bool refresh);

// Where "self" and "self-camera" come from; either may be empty.
struct OwnPreviews {
  std::function<VideoFrameSlotPtr()> screen;              // the share's preview slot while a share holds one
  std::function<std::optional<StoredFrame>()> camera;    // the camera's newest picture while a camera runs
};

[[nodiscard]] std::vector<std::uint8_t> read_video_frame(RemoteVideo& video, const OwnPreviews& own,
                                                         const std::string& key, std::uint32_t width,
                                                         std::uint32_t height, bool rgba, bool refresh);

} // namespace vorn::native_video
