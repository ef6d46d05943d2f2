// Clipboard images from outside: a PNG the interface writes (the first input
// byte even), decoded to RGBA within its pixel and memory bounds; or a pasted
// image in any format the pixbuf loaders know (odd), converted to PNG within
// a decode budget (smaller than the clipboard's, so each run stays quick; the
// checks are the same). Whatever decodes has the size it claims, and a
// converted image is a PNG that decodes again to an image of the same size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/clipboard_image_decode.h"

namespace {

constexpr std::uint64_t kFuzzDecodeMemory = 1u << 22;

std::uint32_t be32(std::string_view png, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto image = decode_clipboard_png(bytes);
    if (!image) return 0;
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    if (pixels == 0 || pixels > kClipboardPixelLimit || image->rgba.size() != pixels * 4) std::abort();
    return 0;
  }
  auto png = convert_pasted_image_to_png(bytes, kFuzzDecodeMemory);
  if (!png) return 0;
  if (!png->starts_with("\x89PNG\r\n\x1a\n") || png->size() < 24) std::abort();
  // The IHDR's width and height, then the image itself.
  const std::uint64_t width = be32(*png, 16);
  const std::uint64_t height = be32(*png, 20);
  if (width == 0 || height == 0 || width * height > kFuzzDecodeMemory / 4) std::abort();
  auto again = decode_clipboard_png(*png);
  if (!again || again->width != width || again->height != height) std::abort();
  return 0;
}
