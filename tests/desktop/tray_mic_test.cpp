// The microphone mark: what each state draws, and what it leaves alone.

#include "desktop/tray_mic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes transparent(std::uint32_t side) { return Bytes(static_cast<std::size_t>(side) * side * 4, 0); }

Bytes filled(std::uint32_t side, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes image(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < image.size(); i += 4) {
    image[i] = r;
    image[i + 1] = g;
    image[i + 2] = b;
    image[i + 3] = 255;
  }
  return image;
}

TEST(MicStateOverlay, NoStateOrAWrongLengthChangesNothing) {
  Bytes image = filled(32, 200, 10, 90);
  const Bytes before = image;
  draw_mic_state_overlay(image, 32, 32, 0);
  EXPECT_EQ(image, before);
  Bytes shorter(image.begin(), image.end() - 4);
  const Bytes shorter_before = shorter;
  draw_mic_state_overlay(shorter, 32, 32, 2);
  EXPECT_EQ(shorter, shorter_before);
  draw_mic_state_overlay(image, 0, 32, 2);
  EXPECT_EQ(image, before);
}

TEST(MicStateOverlay, MutedBadgeSitsInTheTopLeftCorner) {
  Bytes image = transparent(128);
  draw_mic_state_overlay(image, 128, 128, 2);
  const double centre = 0.23 * 128;  // 29.44
  double far_opaque = 0;
  bool saw_red = false;
  bool saw_white = false;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      const std::uint8_t* px = image.data() + (y * 128 + x) * 4;
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      if (px[3] != 0) far_opaque = std::max(far_opaque, d);
      if (d < 26.2 - 1 && px[0] == 239 && px[1] == 68 && px[2] == 68) saw_red = true;
      if (d < 26.2 && px[0] == 255 && px[1] == 255 && px[2] == 255) saw_white = true;
    }
  }
  EXPECT_LE(far_opaque, 29.7);
  EXPECT_GT(far_opaque, 28.0);
  EXPECT_TRUE(saw_red);
  EXPECT_TRUE(saw_white);
  // Between the disc (26.2) and the rim's edge (29.2) lies the dark rim.
  const std::uint8_t* rim = image.data() + (29 * 128 + 29 + 28) * 4;  // 27.5 px right of the centre
  EXPECT_EQ(rim[0], 10);
  EXPECT_EQ(rim[3], 255);
  // Far corner untouched.
  EXPECT_EQ(image[(127 * 128 + 127) * 4 + 3], 0);

  Bytes deafened = transparent(128);
  draw_mic_state_overlay(deafened, 128, 128, 3);
  EXPECT_EQ(deafened, image);
}

TEST(MicStateOverlay, LiveGlowsOnlyOnSaturatedBrightPixels) {
  Bytes grey = filled(64, 180, 180, 180);
  Bytes grey_badge_only = grey;
  draw_mic_state_overlay(grey, 64, 64, 1);
  // The same badge drawn without a glow: the waiting badge shares the geometry;
  // compare a pixel far from the badge instead.
  draw_mic_state_overlay(grey_badge_only, 64, 64, 4);
  const std::size_t far = (60 * 64 + 60) * 4;
  EXPECT_EQ(grey[far], 180);
  EXPECT_EQ(grey[far + 2], 180);

  Bytes saturated = filled(64, 250, 40, 200);
  draw_mic_state_overlay(saturated, 64, 64, 1);
  // Tinted towards 104, 232, 255.
  EXPECT_LT(saturated[far], 250);
  EXPECT_GT(saturated[far + 1], 40);

  Bytes higher = transparent(64);
  Bytes waiting = transparent(64);
  draw_mic_state_overlay(higher, 64, 64, 9);
  draw_mic_state_overlay(waiting, 64, 64, 4);
  EXPECT_EQ(higher, waiting);
}

} // namespace
} // namespace vorn
