#pragma once

// Reads the pictures of a (remote) video track as tightly packed I420 or RGBA
// bytes with their size, rotation and time. Keeps the newest few pictures: a
// slow reader loses the oldest.
//
// Threads: any thread; one reader at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn/media_bindings/video.h"

namespace vorn::livekit_room {

enum class VideoFrameLayout {
  i420,  // Y (width × height), then U and V ((width+1)/2 × (height+1)/2 each)
  rgba,  // R, G, B, A per pixel, 4 × width × height
};

struct VideoFrame {
  int width = 0;
  int height = 0;
  media_bindings::VideoRotation rotation = media_bindings::VideoRotation::r0;
  std::int64_t timestamp_us = 0;
  VideoFrameLayout layout = VideoFrameLayout::i420;
  std::vector<std::uint8_t> data;
};

class VideoFrameReader {
 public:
  // `queue_frames` at least 1. A track that is not video gives a reader
  // that never has a frame.
  VideoFrameReader(const media_bindings::MediaTrack& track, VideoFrameLayout layout, std::size_t queue_frames = 4);
  VideoFrameReader(const VideoFrameReader&) = delete;
  VideoFrameReader& operator=(const VideoFrameReader&) = delete;

  // The oldest queued picture, waiting up to `timeout`; none once closed.
  [[nodiscard]] std::optional<VideoFrame> next_frame(std::chrono::milliseconds timeout);
  void close();

 private:
  media_bindings::NativeVideoStream stream_;
  VideoFrameLayout layout_;
};

} // namespace vorn::livekit_room
