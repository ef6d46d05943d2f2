#include "desktop/tray_mic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorn {

namespace {

constexpr std::uint8_t kLiveFill[3] = {8, 159, 202};
constexpr std::uint8_t kSilencedFill[3] = {239, 68, 68};
constexpr std::uint8_t kWaitingFill[3] = {120, 138, 157};
constexpr std::uint8_t kRim[3] = {10, 18, 28};
constexpr std::uint8_t kGlow[3] = {19, 198, 242};
constexpr std::uint8_t kGlyphTint[3] = {104, 232, 255};
constexpr std::uint8_t kWhite[3] = {255, 255, 255};

[[nodiscard]] double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

[[nodiscard]] std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Bright, strongly coloured pixels glow; grey and dark ones do not.
[[nodiscard]] std::vector<double> glow_mask(std::span<const std::uint8_t> rgba, std::size_t count) {
  std::vector<double> mask(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    const double hi = std::max({p[0], p[1], p[2]});
    const double lo = std::min({p[0], p[1], p[2]});
    mask[i] = (p[3] / 255.0) * clamp01((hi - 48) / 96) * clamp01((hi - lo) / 64);
  }
  return mask;
}

// Separable Gaussian, rows then columns; samples beyond the edge are left out
// without renormalising, so the glow fades at the border.
[[nodiscard]] std::vector<double> blur(const std::vector<double>& in, int w, int h, int n) {
  const double sigma = std::max(0.025 * n, 0.5);
  const int reach = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> weights(2 * reach + 1);
  double sum = 0;
  for (int k = -reach; k <= reach; ++k) sum += weights[k + reach] = std::exp(-(k * k) / (2 * sigma * sigma));
  for (double& wt : weights) wt /= sum;
  std::vector<double> rows(in.size(), 0.0);
  for (int y = 0; y < h; ++y) {
    const auto row = in.begin() + static_cast<std::ptrdiff_t>(y) * w;
    if (std::all_of(row, row + w, [](double v) { return v == 0.0; })) continue;  // nothing glows here
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (int k = -reach; k <= reach; ++k) {
        const int sx = x + k;
        if (sx >= 0 && sx < w) v += weights[k + reach] * in[static_cast<std::size_t>(y) * w + sx];
      }
      rows[static_cast<std::size_t>(y) * w + x] = v;
    }
  }
  std::vector<double> out(in.size(), 0.0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (int k = -reach; k <= reach; ++k) {
        const int sy = y + k;
        if (sy >= 0 && sy < h) v += weights[k + reach] * rows[static_cast<std::size_t>(sy) * w + x];
      }
      out[static_cast<std::size_t>(y) * w + x] = v;
    }
  }
  return out;
}

[[nodiscard]] bool on_microphone(double u, double v) {
  const double head_v = std::clamp(v, -0.43, 0.03);
  const bool head = std::hypot(u, v - head_v) <= 0.18;
  bool holder = false;
  if (v < 0) {
    holder = v >= -0.15 && std::abs(std::abs(u) - 0.37) <= 0.07;
  } else {
    holder = std::abs(std::hypot(u, v) - 0.37) <= 0.07;
  }
  const bool stem = std::abs(u) <= 0.065 && v >= 0.32 && v <= 0.57;
  const bool foot = std::abs(u) <= 0.25 && std::abs(v - 0.57) <= 0.065;
  return head || holder || stem || foot;
}

} // namespace

void composite_over(std::uint8_t* px, const std::uint8_t (&colour)[3], double alpha) {
  // No opacity leaves every channel as it is (the rule's result, without the arithmetic).
  if (!(alpha > 0)) return;
  const double beta = px[3] / 255.0;
  const double a = alpha + beta * (1 - alpha);
  if (a <= 0) return;
  for (int c = 0; c < 3; ++c) px[c] = to_byte((colour[c] * alpha + px[c] * beta * (1 - alpha)) / a);
  px[3] = to_byte(a * 255);
}

void draw_mic_glow(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (rgba.size() != count * 4) return;
  const std::vector<double> mask = glow_mask(rgba, count);
  const std::vector<double> halo =
      blur(mask, static_cast<int>(width), static_cast<int>(height), static_cast<int>(std::min(width, height)));
  for (std::size_t i = 0; i < count; ++i) {
    composite_over(rgba.data() + i * 4, kGlow, clamp01(0.75 * halo[i]));
    composite_over(rgba.data() + i * 4, kGlyphTint, clamp01(0.95 * mask[i]));
  }
}

void draw_mic_state_overlay(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                            std::uint8_t state) {
  if (width == 0 || height == 0 || state == 0) return;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (rgba.size() != count * 4) return;
  if (state == static_cast<std::uint8_t>(TrayMicMode::live)) draw_mic_glow(rgba, width, height);
  draw_mic_mark(rgba, width, height, state);
}

void draw_mic_mark(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, std::uint8_t state) {
  if (width == 0 || height == 0 || state == 0) return;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (rgba.size() != count * 4) return;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const double n = std::min(width, height);

  const bool live = state == static_cast<std::uint8_t>(TrayMicMode::live);
  const bool silenced = state == static_cast<std::uint8_t>(TrayMicMode::muted) ||
                        state == static_cast<std::uint8_t>(TrayMicMode::deafened);
  const auto& fill = live ? kLiveFill : silenced ? kSilencedFill : kWaitingFill;

  const double centre = 0.23 * n;
  const double r = 0.205 * n;
  const double rim = r + 0.023 * n;
  // Only the badge's square can change.
  const int last = std::min({static_cast<int>(std::ceil(centre + rim + 1)), w - 1, h - 1});
  for (int y = 0; y <= last; ++y) {
    for (int x = 0; x <= last; ++x) {
      std::uint8_t* px = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const double dx = x + 0.5 - centre;
      const double dy = y + 0.5 - centre;
      const double d = std::hypot(dx, dy);
      composite_over(px, kRim, clamp01(rim + 0.5 - d));
      composite_over(px, fill, clamp01(r + 0.5 - d));
      const double u = dx / r;
      const double v = dy / r;
      if (on_microphone(u, v)) composite_over(px, kWhite, 1.0);
      if (silenced && std::abs(u) < 0.65 && std::abs(v) < 0.65) {
        if (std::abs(u + v) < 0.21) composite_over(px, fill, 1.0);
        if (std::abs(u + v) < 0.085) composite_over(px, kWhite, 1.0);
      }
    }
  }
}

} // namespace vorn
