#pragma once

// Video in and out of the kit, and I420 helpers on the kit's own libyuv.
//
// `NativeVideoSource` feeds local video tracks with I420 frames;
// `NativeVideoStream` reads a (remote) video track into a queue of I420
// frames, dropping the oldest when full, and ends when the track ends.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/media_bindings/media_track.h"

namespace vorn::media_bindings {

enum class VideoRotation { r0 = 0, r90 = 90, r180 = 180, r270 = 270 };

// A tightly packed I420 picture: Y (width × height), then U and V
// ((width+1)/2 × (height+1)/2 each).
struct I420Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::int64_t timestamp_us = 0;
  VideoRotation rotation = VideoRotation::r0;

  // An all-black picture of the size; sizes under 1 give an empty frame.
  [[nodiscard]] static I420Frame black(int width, int height);
  [[nodiscard]] int chroma_width() const { return (width + 1) / 2; }
  [[nodiscard]] int chroma_height() const { return (height + 1) / 2; }
};

// Pixel layouts that to_i420 reads, named by byte order in memory.
enum class PixelFormat { i420, nv12, bgra, rgba, argb, abgr, rgb24 };

// One packed or planar picture in caller memory.
struct RawPicture {
  PixelFormat format = PixelFormat::i420;
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> data;  // planes back to back, tightly packed
};

// Smallest picture the video helpers and sources take.
inline constexpr int kMinVideoSide = 2;

// BGRA bytes (libyuv's "ARGB") of width × height to I420, scaled to
// out_width × out_height when given (scaling the packed picture first, which
// costs less than converting at full size and scaling the planes).
[[nodiscard]] core::Expected<I420Frame, std::string> argb_to_i420(
    std::span<const std::uint8_t> bgra, int width, int height, int out_width = 0,
    int out_height = 0);
[[nodiscard]] core::Expected<I420Frame, std::string> scale_i420(const I420Frame& frame,
                                                                int width, int height);
// Crops the rectangle (x, y, crop_width, crop_height) and scales it to width × height.
[[nodiscard]] core::Expected<I420Frame, std::string> crop_and_scale_i420(
    const I420Frame& frame, int x, int y, int crop_width, int crop_height, int width, int height);
[[nodiscard]] core::Expected<I420Frame, std::string> to_i420(const RawPicture& picture);
// I420 to bytes R, G, B, A (BT.601 limited range), 4 × width × height bytes.
[[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> i420_to_rgba(
    const I420Frame& frame);
// The same into caller memory of at least 4 × width × height bytes.
[[nodiscard]] core::Expected<void, std::string> i420_to_rgba_into(const I420Frame& frame,
                                                                 std::span<std::uint8_t> rgba);
// Scales `frame` to width × height into `out`, whose planes keep their memory
// when it is large enough (a scratch picture reused from call to call).
[[nodiscard]] core::Expected<void, std::string> scale_i420_into(const I420Frame& frame, int width,
                                                               int height, I420Frame& out);

class NativeVideoSource {
 public:
  struct Impl;
  NativeVideoSource(int width, int height, bool screencast);
  ~NativeVideoSource();
  NativeVideoSource(const NativeVideoSource&) = delete;
  NativeVideoSource& operator=(const NativeVideoSource&) = delete;

  [[nodiscard]] int width() const;
  [[nodiscard]] int height() const;
  [[nodiscard]] bool screencast() const;

  // Hands a frame to the tracks on this source. Answers whether it was
  // accepted (false: dropped by the kit's adapter); an error for a picture
  // under 2×2 or whose planes do not match its size.
  [[nodiscard]] core::Expected<bool, std::string> capture_frame(const I420Frame& frame,
                                                                std::int64_t timestamp_us,
                                                                VideoRotation rotation);

  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class NativeVideoStream {
 public:
  struct Impl;
  // `queue_frames` at least 1. A track that is not video gives a stream that
  // is closed from the start.
  NativeVideoStream(const MediaTrack& track, std::size_t queue_frames);
  ~NativeVideoStream();
  NativeVideoStream(const NativeVideoStream&) = delete;
  NativeVideoStream& operator=(const NativeVideoStream&) = delete;

  // The oldest queued frame; nothing after `timeout`, or at once when the
  // stream has ended and nothing is queued (`ended` tells the two apart).
  [[nodiscard]] std::optional<I420Frame> next_frame(std::chrono::milliseconds timeout);
  // True once the track has ended (its receiver stopped or its connection
  // closed) or `close` was called. Frames queued before are still handed out.
  [[nodiscard]] bool ended() const;
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vorn::media_bindings
