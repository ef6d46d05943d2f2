#pragma once

// The tray's image: the application icon of the chosen colour variant reduced
// to a 128-pixel glyph, with the microphone mark of the voice state and, when
// there is unread activity, a round badge in the bottom-right corner carrying
// the count in a small pixel font ("9+" above nine).
//
// The six icon variants are compiled in. Decoding the chosen one and outlining
// its glyph happen once per variant: the base image is cached, and each render
// draws the mark and the badge on a copy.
//
// Thread-safety: TrayIconArt is safe from any thread; its two locks are never
// held together. The drawing helpers are pure.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/tray_state.h"
#include "vorn/shell/image.h"

namespace vorn {

inline constexpr std::uint32_t kTrayGlyphSize = 128;

// The PNG bytes of a variant: "ocean", "amber", "violet", "crimson",
// "terminal" (exact, case-sensitive); anything else is the default icon.
[[nodiscard]] std::span<const std::uint8_t> app_icon_png(std::string_view variant);

// Where the badge goes on a width × height image and how big its text is.
struct BadgeGeometry {
  double radius = 0;
  double outline = 0;
  double cx = 0;
  double cy = 0;
  int block = 0;  // size of one font pixel; 0 when the badge has no text
  int left = 0;   // the first glyph's left edge and top
  int top = 0;
};
[[nodiscard]] BadgeGeometry badge_geometry(std::uint32_t width, std::uint32_t height, const TraySnapshot& snapshot);

// Draws `glyph` ('0'..'9' or '+') in opaque white with blocks of s × s pixels.
// Pixels left of or above the image, past its width or past the buffer are skipped.
void draw_badge_glyph(std::span<std::uint8_t> rgba, std::uint32_t width, char glyph, int left, int top, int s);

// The badge on `image` for the snapshot's count or activity; nothing without either.
void draw_unread_badge(shell::RgbaImage& image, const TraySnapshot& snapshot);

class TrayIconArt {
 public:
  using Decoder = std::function<std::optional<shell::RgbaImage>(std::string_view variant)>;

  // Decodes the compiled-in variants.
  TrayIconArt();
  explicit TrayIconArt(Decoder decode) : decode_(std::move(decode)) {}

  // The finished tray image, or none when the variant does not decode.
  [[nodiscard]] std::optional<shell::RgbaImage> render(const TraySnapshot& snapshot);

  // Stores `variant`; false when it was already the current one.
  bool set_variant(std::string_view variant);
  [[nodiscard]] std::string variant() const;

 private:
  struct CacheEntry {
    std::string variant;
    shell::RgbaImage image;
    // The base image with the live microphone's glow, made on the first live render.
    std::optional<shell::RgbaImage> glowed;
  };

  [[nodiscard]] std::optional<shell::RgbaImage> base_image(const std::string& variant, bool glowed = false);

  Decoder decode_;
  mutable std::mutex variant_mutex_;
  std::string variant_;  // guarded by variant_mutex_
  std::mutex cache_mutex_;
  std::optional<CacheEntry> cache_;  // guarded by cache_mutex_
};

// The process-wide art of the tray (`current_app_icon_variant` and the base image cache).
[[nodiscard]] TrayIconArt& tray_icon_art();

// The decoded variant image, or none when it does not decode.
[[nodiscard]] std::optional<shell::RgbaImage> decode_app_icon(std::string_view variant);

} // namespace vorn
