#pragma once

// Decoding the clipboard's images, from whatever another program or the web
// interface put there: a PNG the interface writes, to 8-bit RGBA, and a
// pasted image of any format the pixbuf loaders know (or Radiance HDR,
// OpenEXR, farbfeld), to PNG. Both are bounded before any pixel is decoded.
//
// Thread-safety: pure functions; run them on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::size_t kClipboardPngLimit = 33'554'432;
inline constexpr std::uint64_t kClipboardPixelLimit = 16'777'216;
inline constexpr std::size_t kClipboardDecodeMemory = 134'217'728;
// A pasted image of any width and height converts while its decoded pixels fit in
// 512 MiB (an 8K screenshot takes about 130 MB).
inline constexpr std::uint64_t kPastedImageDecodeMemory = 536'870'912;

struct DecodedClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, top row first, no padding
};

// PNG bytes to 8-bit RGBA within the limits, or the error text.
[[nodiscard]] core::Expected<DecodedClipboardImage, std::string> decode_clipboard_png(std::string_view png);

// Any image the pixbuf loaders know, or Radiance HDR, OpenEXR or farbfeld,
// to PNG. No width or height limit: an image whose decoded pixels would take more
// than `decode_memory` is refused from its header.
[[nodiscard]] core::Expected<std::string, std::string> convert_pasted_image_to_png(
    std::string_view bytes, std::uint64_t decode_memory = kPastedImageDecodeMemory);

} // namespace vorn
