// Camera pictures as a driver hands them over: raw YUYV, YU12 and NV12 rows
// with any row step, and motion-JPEG pictures with or without their Huffman
// tables. The first 7 bytes choose the layout, the size (up to 255 × 255, so
// that the raw layouts meet short pictures often) and the row step; the rest
// is the picture. A converted picture must have even sides and full planes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/linux_camera/picture_conversion.h"

namespace lc = vorn::linux_camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  constexpr std::uint32_t kCodes[] = {lc::kYuyv, lc::kYu12, lc::kNv12, lc::kMjpg, lc::kJpeg};
  lc::CameraFormat format;
  format.fourcc = kCodes[data[0] % 5];
  format.width = data[1];
  format.height = data[2];
  format.bytes_per_line = static_cast<std::uint32_t>(data[3]) | (static_cast<std::uint32_t>(data[4]) << 8);
  // JPEG pictures carry their own size: any value is as good as another.
  if (lc::is_compressed_fourcc(format.fourcc)) format.width = format.height = 64;
  const std::span<const std::uint8_t> picture(data + 7, size - 7);

  lc::CameraConverter converter(format, 4096, 4096, [](lc::FramePtr) {});
  if (!converter.convert(picture)) return 0;
  const auto& frame = *converter.output();
  const auto w = static_cast<std::size_t>(frame.width);
  const auto h = static_cast<std::size_t>(frame.height);
  if (w < 2 || h < 2 || w % 2 != 0 || h % 2 != 0 || frame.y.size() != w * h || frame.u.size() != (w / 2) * (h / 2) ||
      frame.v.size() != frame.u.size()) {
    std::abort();
  }
  return 0;
}
