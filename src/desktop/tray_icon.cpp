#include "desktop/tray_icon.h"

#include <algorithm>
#include <cmath>

#include "desktop/tray_art.h"
#include "desktop/tray_mic.h"

namespace vorn {

// Generated from desktop/icons/*.png by the build.
std::span<const std::uint8_t> app_icon_png_bytes(std::string_view variant);

namespace {

constexpr double kCountRadiusFactor = 0.225;
constexpr double kActivityRadiusFactor = 0.13;
constexpr double kOutlineFactor = 0.16;
constexpr double kCornerMarginFactor = 0.015;
constexpr double kOneDigitDivisor = 4.2;
constexpr double kNinePlusDivisor = 6.6;
constexpr std::uint8_t kOutlineColour[3] = {16, 16, 20};
constexpr std::uint8_t kCountFill[3] = {239, 68, 68};
constexpr std::uint8_t kActivityFill[3] = {226, 232, 240};

// 5 columns by 7 rows; the bit of value 16 is the leftmost column.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1e, 0x01, 0x01, 0x0e, 0x01, 0x01, 0x1e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x10, 0x1e, 0x01, 0x01, 0x1e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};
constexpr std::uint8_t kPlus[7] = {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00};

[[nodiscard]] double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
[[nodiscard]] std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Rounded half away from zero, held within 32 bits.
[[nodiscard]] int round_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

void blend(std::uint8_t* px, const std::uint8_t (&colour)[3], double a) {
  for (int c = 0; c < 3; ++c) px[c] = to_byte(px[c] * (1 - a) + colour[c] * a);
  px[3] = to_byte((a + (1 - a) * px[3] / 255.0) * 255);
}

// Whole-factor box reduction of an icon the outliner declined.
[[nodiscard]] shell::RgbaImage reduce(const shell::RgbaImage& in) {
  if (in.width == 0 || in.height == 0 || in.width % kTrayGlyphSize != 0) return in;
  const std::uint32_t k = in.width / kTrayGlyphSize;
  if (k <= 1) return in;
  shell::RgbaImage out;
  out.width = in.width / k;
  out.height = in.height / k;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        std::uint64_t sum = 0;
        for (std::uint32_t dy = 0; dy < k; ++dy) {
          for (std::uint32_t dx = 0; dx < k; ++dx) {
            sum += in.pixels[((static_cast<std::size_t>(y) * k + dy) * in.width + x * k + dx) * 4 + c];
          }
        }
        out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 4 + c] = static_cast<std::uint8_t>(sum / (k * k));
      }
    }
  }
  return out;
}

} // namespace

std::span<const std::uint8_t> app_icon_png(std::string_view variant) { return app_icon_png_bytes(variant); }

std::optional<shell::RgbaImage> decode_app_icon(std::string_view variant) {
  auto decoded = shell::decode_png(app_icon_png(variant));
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

BadgeGeometry badge_geometry(std::uint32_t width, std::uint32_t height, const TraySnapshot& s) {
  BadgeGeometry g;
  const double m = std::min(width, height);
  const double f = s.unread_count != 0 ? kCountRadiusFactor : kActivityRadiusFactor;
  g.radius = f * m * s.badge_scale_percent / 100.0;
  g.outline = kOutlineFactor * g.radius;
  const double outer = g.radius + g.outline;
  g.cx = width - (kCornerMarginFactor * m + outer);
  g.cy = height - (kCornerMarginFactor * m + outer);
  if (s.unread_count == 0) return g;
  if (s.unread_count <= 9) {
    g.block = std::max(round_i32(g.radius / kOneDigitDivisor), 1);
    g.left = round_i32(g.cx - 5.0 * g.block / 2);
  } else {
    g.block = std::max(static_cast<int>(std::floor(g.radius / kNinePlusDivisor)), 1);
    g.left = round_i32(g.cx - 11.0 * g.block / 2);
  }
  g.top = round_i32(g.cy - 7.0 * g.block / 2);
  return g;
}

void draw_badge_glyph(std::span<std::uint8_t> rgba, std::uint32_t width, char glyph, int left, int top, int s) {
  const std::uint8_t* rows = glyph == '+' ? kPlus : (glyph >= '0' && glyph <= '9') ? kDigits[glyph - '0'] : nullptr;
  if (rows == nullptr || s <= 0) return;
  for (int row = 0; row < 7; ++row) {
    for (int col = 0; col < 5; ++col) {
      if ((rows[row] & (0x10 >> col)) == 0) continue;
      for (int by = 0; by < s; ++by) {
        for (int bx = 0; bx < s; ++bx) {
          const std::int64_t x = std::int64_t{left} + std::int64_t{col} * s + bx;
          const std::int64_t y = std::int64_t{top} + std::int64_t{row} * s + by;
          if (x < 0 || y < 0 || x >= width) continue;
          const std::size_t at = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
          if (at + 4 > rgba.size()) continue;
          std::fill_n(rgba.data() + at, 4, std::uint8_t{255});
        }
      }
    }
  }
}

void draw_unread_badge(shell::RgbaImage& image, const TraySnapshot& s) {
  if (s.unread_count == 0 && !s.channel_activity) return;
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) return;
  const BadgeGeometry g = badge_geometry(image.width, image.height, s);
  const double outer = g.radius + g.outline;
  const auto& fill = s.unread_count != 0 ? kCountFill : kActivityFill;
  const auto bound = [](double v, std::uint32_t limit) {
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };
  const std::int64_t y0 = bound(std::floor(g.cy - outer), image.height);
  const std::int64_t y1 = bound(std::ceil(g.cy + outer), image.height);
  const std::int64_t x0 = bound(std::floor(g.cx - outer), image.width);
  const std::int64_t x1 = bound(std::ceil(g.cx + outer), image.width);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* px = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
      const double d = std::hypot(x + 0.5 - g.cx, y + 0.5 - g.cy);
      const double a = clamp01(outer - d + 0.5);
      if (a > 0) blend(px, kOutlineColour, a);
      const double b = clamp01(g.radius - d + 0.5);
      if (b > 0) blend(px, fill, b);
    }
  }
  if (s.unread_count == 0) return;
  if (s.unread_count <= 9) {
    draw_badge_glyph(image.pixels, image.width, static_cast<char>('0' + s.unread_count), g.left, g.top, g.block);
  } else {
    draw_badge_glyph(image.pixels, image.width, '9', g.left, g.top, g.block);
    draw_badge_glyph(image.pixels, image.width, '+', g.left + 6 * g.block, g.top, g.block);
  }
}

TrayIconArt::TrayIconArt() : decode_(decode_app_icon) {}

bool TrayIconArt::set_variant(std::string_view variant) {
  std::lock_guard lock(variant_mutex_);
  if (variant_ == variant) return false;
  variant_ = std::string(variant);
  return true;
}

std::string TrayIconArt::variant() const {
  std::lock_guard lock(variant_mutex_);
  return variant_;
}

std::optional<shell::RgbaImage> TrayIconArt::base_image(const std::string& variant, bool glowed) {
  // Held while a missing base image is built, so a concurrent render waits for it.
  std::lock_guard lock(cache_mutex_);
  if (cache_ && cache_->variant == variant) {
    if (!glowed) return cache_->image;
    if (!cache_->glowed) {
      // The glow is most of a live render's cost and depends only on the base.
      shell::RgbaImage image = cache_->image;
      draw_mic_glow(image.pixels, image.width, image.height);
      cache_->glowed = std::move(image);
    }
    return cache_->glowed;
  }
  auto decoded = decode_(variant);
  if (!decoded) return std::nullopt;
  shell::RgbaImage base;
  if (auto glyph = outline_tray_glyph(decoded->pixels, decoded->width, decoded->height, kTrayGlyphSize)) {
    base = std::move(*glyph);
  } else {
    base = reduce(*decoded);
  }
  cache_ = CacheEntry{variant, base, std::nullopt};
  if (!glowed) return base;
  draw_mic_glow(base.pixels, base.width, base.height);
  cache_->glowed = base;
  return base;
}

std::optional<shell::RgbaImage> TrayIconArt::render(const TraySnapshot& snapshot) {
  const auto state = static_cast<std::uint8_t>(snapshot.mic_state);
  auto image = base_image(variant(), state == static_cast<std::uint8_t>(TrayMicMode::live));
  if (!image) return std::nullopt;
  draw_mic_mark(image->pixels, image->width, image->height, state);
  draw_unread_badge(*image, snapshot);
  return image;
}

TrayIconArt& tray_icon_art() {
  static TrayIconArt art;
  return art;
}

} // namespace vorn
