#pragma once

// RGBA images of the window shell: window icons, tray icons and menu images.
// PNG decoding and encoding go through libpng. Pure functions, any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/shell/result.h"

namespace vorn::shell {

// 8 bits per channel, straight alpha, rows top to bottom without padding.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fails for bytes that are not a whole PNG image.
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
// Fails for an empty image or a pixel buffer of the wrong length.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

} // namespace vorn::shell
