#pragma once

// Pasted images in the formats gdk-pixbuf has no loader for: Radiance HDR
// ("#?RADIANCE" / "#?RGBE"), OpenEXR (through OpenEXR's C library) and
// farbfeld. Each is recognised by its leading bytes and converted to PNG.
// HDR and EXR hold linear light: their colours are clamped to 0..1 and
// written with the sRGB curve, as 8-bit RGBA (EXR's premultiplied alpha made
// straight). Farbfeld is 16-bit sRGB RGBA already and is written as 16-bit PNG.
//
// Thread-safety: pure; any thread (the clipboard runs it on the blocking pool).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

enum class ExtraImageFormat { radiance_hdr, openexr, farbfeld };

// The format `bytes` begins like, when it is one of the three.
[[nodiscard]] std::optional<ExtraImageFormat> extra_image_format(std::string_view bytes);

// Decodes `bytes` of `format` and encodes them as PNG. An image whose decoded
// pixels would take more than `max_decode_bytes` is refused from its header
// ("Unsupported clipboard image dimensions"); width and height have no limit of
// their own. Other failures give the decoder's own message.
[[nodiscard]] core::Expected<std::string, std::string> extra_image_to_png(ExtraImageFormat format,
                                                                          std::string_view bytes,
                                                                          std::uint64_t max_decode_bytes);

} // namespace vorn
