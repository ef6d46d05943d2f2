// Pasted images in the formats the clipboard decodes itself (Radiance HDR,
// farbfeld, and OpenEXR through its library), from whatever another program
// put on the clipboard. The leading bytes pick the decoder as the clipboard
// does; the first input byte, when the rest names no format, picks one anyway,
// so each decoder also sees what does not begin like its format. Whatever
// decodes is a PNG.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/pasted_image_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto format = extra_image_format(bytes);
  if (!format) {
    constexpr ExtraImageFormat kFormats[] = {ExtraImageFormat::radiance_hdr, ExtraImageFormat::openexr,
                                             ExtraImageFormat::farbfeld};
    format = kFormats[data[0] % 3];
  }
  // A smaller limit than the clipboard's keeps each run quick; the checks are the same.
  auto png = extra_image_to_png(*format, bytes, 1u << 15);
  if (png && !png->starts_with("\x89PNG\r\n\x1a\n")) std::abort();
  return 0;
}
