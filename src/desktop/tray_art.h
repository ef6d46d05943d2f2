#pragma once

// The tray's glyph art: the application icon's glyph cut out of its dark tile,
// scaled to a square of the tray size and ringed with an outline in the tile
// colour on a transparent background.
//
// An icon qualifies when its opaque pixels are mostly one dark colour (each
// channel at most 63, at least a quarter of them) with a second, distant
// colour (squared RGB distance at least 4096, at least a fiftieth of them) for
// the glyph; any other icon is refused and the caller draws it its own way.
//
// Pure computation on pixel buffers (RGBA, 8 bits per channel, straight alpha,
// rows without padding); no platform calls, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/shell/image.h"

namespace vorn {

using RgbaImage = shell::RgbaImage;

struct GlyphMask {
  std::vector<std::uint8_t> bytes;  // side × side bytes
  std::uint32_t side = 0;
};

struct DiscTap {
  int dx = 0;
  int dy = 0;
  double weight = 0;
};

// The side × side window of `mask` (rows of `width` bytes, `height` rows)
// whose top-left corner is (left, top); places outside the mask read 0. The
// corner may lie left of or above the mask. Side 0 gives an empty image.
[[nodiscard]] GlyphMask crop_glyph_mask(std::uint32_t side, std::int64_t left, std::int64_t top, std::uint32_t width,
                                        std::uint32_t height, std::span<const std::uint8_t> mask);

// The anti-aliased coverage of a disc of `radius` around the origin at every
// offset within ±`reach`, rows (dy) outer, both ascending; zero weights left out.
[[nodiscard]] std::vector<DiscTap> rasterize_disc(double radius, int reach);

// Resamples a side × side byte plane to out × out with a three-lobe Lanczos
// filter, rows first, then columns. Values stay in 0..255 (as floats).
[[nodiscard]] std::vector<double> lanczos3_resample(std::span<const std::uint8_t> plane, std::uint32_t side,
                                                    std::uint32_t out);

// The size × size outlined glyph, or none when the icon does not qualify,
// a dimension is 0 or the buffer is not width × height × 4 bytes.
[[nodiscard]] std::optional<RgbaImage> outline_tray_glyph(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t size);

} // namespace vorn
