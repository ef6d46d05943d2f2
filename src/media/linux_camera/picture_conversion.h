#pragma once

// Camera pictures to I420: the five V4L2 layouts a camera may send (YUYV,
// YU12, NV12, MJPG, JPEG) become one planar I420 picture with even sides,
// scaled down to the size the user asked for and handed to the frame sink.
// A picture that cannot be converted is dropped and counted; the capture
// goes on.
//
// Thread: one converter per capture thread, used only there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <vorn/media_bindings/video.h>

namespace vorn::linux_camera {

[[nodiscard]] constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}
inline constexpr std::uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kYu12 = fourcc('Y', 'U', '1', '2');
inline constexpr std::uint32_t kNv12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kJpeg = fourcc('J', 'P', 'E', 'G');

[[nodiscard]] bool is_supported_fourcc(std::uint32_t code);
[[nodiscard]] bool is_compressed_fourcc(std::uint32_t code);
// The four characters of a code, as V4L2 spells them.
[[nodiscard]] std::string fourcc_text(std::uint32_t code);

// The format a device agreed to; `bytes_per_line` as the driver said it
// (0 or too small means "tightly packed").
struct CameraFormat {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_line = 0;
};

using I420Frame = media_bindings::I420Frame;
using FramePtr = std::shared_ptr<const I420Frame>;
// Receives every converted picture, on the capture thread; owns it from then.
using CameraFrameSink = std::function<void(FramePtr)>;

// Largest side the JPEG decoder accepts, and most scans per picture.
inline constexpr unsigned kMaxJpegSide = 4096;
inline constexpr unsigned kMaxJpegScans = 100;
// The skipped-picture warning repeats at this count.
inline constexpr std::uint64_t kSkippedLogEvery = 300;

class CameraConverter {
 public:
  CameraConverter(CameraFormat format, std::uint32_t max_width, std::uint32_t max_height, CameraFrameSink sink);

  // Converts one raw picture; true leaves the result in `output()`. False
  // writes nothing (the previous output is released).
  [[nodiscard]] bool convert(std::span<const std::uint8_t> picture);
  // Converts, scales to the requested size and hands the picture to the
  // sink, or counts and logs the failure.
  void deliver(std::span<const std::uint8_t> picture);

  [[nodiscard]] std::optional<I420Frame>& output() { return output_; }
  [[nodiscard]] std::uint64_t skipped() const { return skipped_; }
  [[nodiscard]] const CameraFormat& format() const { return format_; }

 private:
  // Decodes a motion-JPEG picture into `output_`.
  [[nodiscard]] bool decode_jpeg(std::span<const std::uint8_t> picture);
  I420Frame& allocate(unsigned width, unsigned height);

  CameraFormat format_;
  std::uint32_t max_width_;
  std::uint32_t max_height_;
  CameraFrameSink sink_;
  std::vector<std::uint8_t> patched_;  // a DHT-less picture with its AVI1 segment
  std::vector<std::uint8_t> decoded_;  // the decoded picture: planes as coded, or interleaved Y, Cb, Cr
  std::optional<I420Frame> output_;
  std::uint64_t skipped_ = 0;
};

// The size a w × h picture is scaled to so that it fits max_w × max_h
// without growing; sides even and at least 2.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h,
                                                                  std::uint32_t max_w, std::uint32_t max_h);

// Per-layout routines: read only inside `src`, write only inside `out`
// (W × H, even sides), and fail as a whole on a short source.
[[nodiscard]] bool yuyv_to_i420(std::span<const std::uint8_t> src, std::size_t stride, I420Frame& out);
[[nodiscard]] bool yu12_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::size_t height,
                                I420Frame& out);
[[nodiscard]] bool nv12_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::size_t height,
                                I420Frame& out);
[[nodiscard]] bool ycbcr444_to_i420(std::span<const std::uint8_t> px, std::size_t width, I420Frame& out);

// A copy of `jpeg` with the AVI1 segment in place of its start-of-image when
// its first scan comes before any Huffman table; nothing when it has tables
// or is not walkable.
[[nodiscard]] bool jpeg_needs_avi1_patch(std::span<const std::uint8_t> jpeg);

} // namespace vorn::linux_camera
