// The tray's glyph art: the square mask crop, the qualifying rules of the
// outliner, the geometry of its result, and our Lanczos3 against Pillow's.

#include "desktop/tray_art.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// width × height of one opaque colour, with an optional rectangle of another.
struct Icon {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  Bytes pixels;

  Icon(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> fill) : width(w), height(h) {
    pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(fill.begin(), fill.end(), pixels.begin() + i);
  }
  Icon& rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::array<std::uint8_t, 4> c) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::copy(c.begin(), c.end(), pixels.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
      }
    }
    return *this;
  }
};

TEST(CropGlyphMask, CopiesTheWindowAndFillsOutsideWithZero) {
  // A 10 × 4 mask whose bytes are 1 + index.
  Bytes mask(40);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i + 1);

  const GlyphMask tall = crop_glyph_mask(10, 0, -3, 10, 4, mask);
  ASSERT_EQ(tall.bytes.size(), 100u);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      const std::uint8_t want = (y >= 3 && y < 7) ? mask[(y - 3) * 10 + x] : 0;
      EXPECT_EQ(tall.bytes[y * 10 + x], want) << x << "," << y;
    }
  }

  const GlyphMask left = crop_glyph_mask(4, -2, 0, 10, 4, mask);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(left.bytes[y * 4 + 0], 0);
    EXPECT_EQ(left.bytes[y * 4 + 1], 0);
    EXPECT_EQ(left.bytes[y * 4 + 2], mask[y * 10 + 0]);
    EXPECT_EQ(left.bytes[y * 4 + 3], mask[y * 10 + 1]);
  }
  const GlyphMask right = crop_glyph_mask(4, 8, 0, 10, 4, mask);
  EXPECT_EQ(right.bytes[0], mask[8]);
  EXPECT_EQ(right.bytes[1], mask[9]);
  EXPECT_EQ(right.bytes[2], 0);
  EXPECT_EQ(right.bytes[3], 0);

  const GlyphMask inside = crop_glyph_mask(3, 2, 1, 10, 4, mask);
  EXPECT_EQ(inside.bytes, (Bytes{13, 14, 15, 23, 24, 25, 33, 34, 35}));

  EXPECT_TRUE(crop_glyph_mask(0, 0, 0, 10, 4, mask).bytes.empty());
}

TEST(OutlineTrayGlyph, RefusesIconsWithoutADarkTileAndADistantGlyph) {
  const std::array<std::uint8_t, 4> tile{20, 30, 40, 255};
  const std::array<std::uint8_t, 4> glyph{230, 230, 240, 255};
  struct Case {
    const char* name;
    Icon icon;
    std::size_t length_change = 0;
  };
  const Case cases[] = {
      {"tile channel above 63", Icon(64, 64, {64, 30, 40, 255}).rect(16, 16, 48, 48, glyph)},
      {"a single colour", Icon(64, 64, tile)},
      {"glyph too close to the tile", Icon(64, 64, tile).rect(16, 16, 48, 48, {20, 30, 103, 255})},
      {"fully transparent", Icon(64, 64, {0, 0, 0, 0})},
      {"glyph colour too rare", Icon(64, 64, tile).rect(0, 0, 9, 9, glyph)},
      {"wrong buffer length", Icon(64, 64, tile).rect(16, 16, 48, 48, glyph), 4},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> bytes(c.icon.pixels.data(), c.icon.pixels.size() - c.length_change);
    EXPECT_FALSE(outline_tray_glyph(bytes, c.icon.width, c.icon.height, 128)) << c.name;
  }
  const Icon good = Icon(64, 64, tile).rect(16, 16, 48, 48, glyph);
  EXPECT_TRUE(outline_tray_glyph(good.pixels, 64, 64, 128));
  EXPECT_FALSE(outline_tray_glyph(good.pixels, 0, 64, 128));
  EXPECT_FALSE(outline_tray_glyph(good.pixels, 64, 64, 0));
}

TEST(OutlineTrayGlyph, CentresA118PixelGlyphInsideASoftOutlineAt128) {
  // A square glyph fills its crop, so it covers the whole 118 × 118 plane.
  const Icon icon = Icon(256, 256, {10, 12, 20, 255}).rect(64, 64, 192, 192, {240, 200, 40, 255});
  auto out = outline_tray_glyph(icon.pixels, 256, 256, 128);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 128u);
  auto px = [&](int x, int y) { return out->pixels.data() + (y * 128 + x) * 4; };
  // Glyph: 5..122 in both directions, in the glyph colour.
  for (int i : {5, 64, 122}) {
    EXPECT_EQ(px(i, 64)[3], 255) << i;
    EXPECT_EQ(px(i, 64)[0], 240) << i;
  }
  // Outline: in the tile colour, full up to 3.5 px out, half at 4 px.
  EXPECT_EQ(px(2, 64)[3], 255);
  EXPECT_EQ(px(2, 64)[0], 10);
  EXPECT_EQ(px(1, 64)[3], 128);  // weight 0.5 at distance 4
  EXPECT_EQ(px(0, 64)[3], 0);
  // Beyond the outline's reach: untouched corners.
  EXPECT_EQ(std::vector<std::uint8_t>(px(0, 0), px(0, 0) + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  const auto kernel = rasterize_disc(4.0, 4);
  double at4 = -1;
  for (const auto& tap : kernel) {
    if (tap.dx == 4 && tap.dy == 0) at4 = tap.weight;
    EXPECT_GT(tap.weight, 0);
  }
  EXPECT_DOUBLE_EQ(at4, 0.5);
  EXPECT_EQ(kernel.front().dy, -4);
}

// Pillow's LANCZOS filter is the reference for our resampling.
TEST(Lanczos3, MatchesPillowWithinOneLevel) {
  testing::TempDir dir;
  constexpr std::uint32_t side = 97;
  Bytes plane(side * side);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // Hard edges and a ramp: ringing and smooth areas both.
      const bool disc = (x - 48.0) * (x - 48.0) + (y - 40.0) * (y - 40.0) < 900;
      plane[y * side + x] = disc ? 255 : static_cast<std::uint8_t>((x * 2 + y) % 256 / 4);
    }
  }
  {
    std::ofstream out(dir / "in.raw", std::ios::binary);
    out.write(reinterpret_cast<const char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
  }
  for (std::uint32_t target : {118u, 40u, 200u}) {
    const std::string out_path = (dir / ("out" + std::to_string(target) + ".raw")).string();
    const std::string command = "/usr/bin/python3 -c \"from PIL import Image; import sys; "
                                "im = Image.frombytes('L', (" + std::to_string(side) + "," + std::to_string(side) +
                                "), open(sys.argv[1],'rb').read()); "
                                "open(sys.argv[2],'wb').write(im.resize((" + std::to_string(target) + "," +
                                std::to_string(target) + "), Image.LANCZOS).tobytes())\" " +
                                (dir / "in.raw").string() + " " + out_path;
    ASSERT_EQ(std::system(command.c_str()), 0) << "Pillow (python3-pil) is needed as the oracle";
    const std::string pillow = testing::read_all(out_path);
    ASSERT_EQ(pillow.size(), target * target);
    const auto ours = lanczos3_resample(plane, side, target);
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const int mine = static_cast<int>(std::lround(ours[i]));
      worst = std::max(worst, std::abs(mine - static_cast<std::uint8_t>(pillow[i])));
    }
    EXPECT_LE(worst, 1) << "target " << target;
  }
}

} // namespace
} // namespace vorn
