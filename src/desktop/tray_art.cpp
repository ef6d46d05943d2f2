#include "desktop/tray_art.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <numbers>

namespace vorn {

namespace {

constexpr int kDarkTileChannelMax = 63;
constexpr std::int64_t kMinColourDistanceSquared = 4096;
constexpr std::uint8_t kMaskVisibleAbove = 8;
constexpr double kLanczosLobes = 3.0;

using Rgb = std::array<std::uint8_t, 3>;

[[nodiscard]] double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

[[nodiscard]] std::uint8_t to_byte(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

[[nodiscard]] double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

[[nodiscard]] double lanczos3(double x) {
  if (x <= -kLanczosLobes || x >= kLanczosLobes) return 0.0;
  return sinc(x) * sinc(x / kLanczosLobes);
}

// One output sample's source range and normalised weights, for a resize of
// `in` samples to `out` along one axis (pixel centres at i + 0.5).
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

[[nodiscard]] std::vector<Taps> lanczos_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the filter so every source sample contributes.
  const double stretch = std::max(scale, 1.0);
  const double support = kLanczosLobes * stretch;
  std::vector<Taps> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(centre + support + 0.5), static_cast<int>(in));
    Taps& t = taps[i];
    t.first = lo;
    double sum = 0;
    for (int x = lo; x < hi; ++x) {
      const double w = lanczos3((x - centre + 0.5) / stretch);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return taps;
}

// Most common opaque colours first; the census only counts alpha 255.
struct Census {
  std::vector<std::pair<Rgb, std::uint64_t>> ranked;
  std::uint64_t opaque = 0;
};

[[nodiscard]] Census colour_census(std::span<const std::uint8_t> rgba) {
  std::unordered_map<std::uint32_t, std::uint64_t> counts;
  Census census;
  // Icons are mostly runs of one colour: count a run once it ends.
  std::uint32_t run_key = 0;
  std::uint64_t run_length = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i + 3] != 255) continue;
    ++census.opaque;
    const std::uint32_t key = (std::uint32_t{rgba[i]} << 16) | (std::uint32_t{rgba[i + 1]} << 8) | rgba[i + 2];
    if (run_length != 0 && key == run_key) {
      ++run_length;
      continue;
    }
    if (run_length != 0) counts[run_key] += run_length;
    run_key = key;
    run_length = 1;
  }
  if (run_length != 0) counts[run_key] += run_length;
  census.ranked.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    census.ranked.push_back({Rgb{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                                static_cast<std::uint8_t>(key)},
                             count});
  }
  std::stable_sort(census.ranked.begin(), census.ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return census;
}

} // namespace

GlyphMask crop_glyph_mask(std::uint32_t side, std::int64_t left, std::int64_t top, std::uint32_t width,
                          std::uint32_t height, std::span<const std::uint8_t> mask) {
  GlyphMask out;
  out.side = side;
  out.bytes.assign(static_cast<std::size_t>(side) * side, 0);
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::int64_t my = top + y;
    if (my < 0 || my >= height) continue;
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::int64_t mx = left + x;
      if (mx < 0 || mx >= width) continue;
      const std::size_t at = static_cast<std::size_t>(my) * width + static_cast<std::size_t>(mx);
      // A mask shorter than its stated size reads 0 past its end.
      if (at < mask.size()) out.bytes[static_cast<std::size_t>(y) * side + x] = mask[at];
    }
  }
  return out;
}

std::vector<DiscTap> rasterize_disc(double radius, int reach) {
  std::vector<DiscTap> taps;
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const double w = clamp01(radius + 0.5 - std::sqrt(static_cast<double>(dx * dx + dy * dy)));
      if (w > 0) taps.push_back(DiscTap{dx, dy, w});
    }
  }
  return taps;
}

std::vector<double> lanczos3_resample(std::span<const std::uint8_t> plane, std::uint32_t side, std::uint32_t out) {
  if (side == 0 || out == 0 || plane.size() < static_cast<std::size_t>(side) * side) return {};
  const auto taps = lanczos_taps(side, out);
  // Rows first: side rows of out samples.
  std::vector<double> rows(static_cast<std::size_t>(side) * out);
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::uint8_t* src = plane.data() + static_cast<std::size_t>(y) * side;
    for (std::uint32_t x = 0; x < out; ++x) {
      double v = 0;
      const Taps& t = taps[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * src[t.first + k];
      rows[static_cast<std::size_t>(y) * out + x] = std::clamp(v, 0.0, 255.0);
    }
  }
  std::vector<double> result(static_cast<std::size_t>(out) * out);
  for (std::uint32_t y = 0; y < out; ++y) {
    const Taps& t = taps[y];
    for (std::uint32_t x = 0; x < out; ++x) {
      double v = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        v += t.weights[k] * rows[(static_cast<std::size_t>(t.first) + k) * out + x];
      }
      result[static_cast<std::size_t>(y) * out + x] = std::clamp(v, 0.0, 255.0);
    }
  }
  return result;
}

std::optional<RgbaImage> outline_tray_glyph(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t size) {
  if (width == 0 || height == 0 || size == 0) return std::nullopt;
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;

  const Census census = colour_census(rgba);
  if (census.ranked.size() < 2) return std::nullopt;
  if (census.ranked[0].second * 4 < census.opaque || census.ranked[1].second * 50 < census.opaque) {
    return std::nullopt;
  }
  const Rgb c0 = census.ranked[0].first;
  const Rgb c1 = census.ranked[1].first;
  std::int64_t dist2 = 0;
  for (int c = 0; c < 3; ++c) {
    const std::int64_t d = std::int64_t{c1[c]} - c0[c];
    dist2 += d * d;
  }
  if (dist2 < kMinColourDistanceSquared) return std::nullopt;
  if (c0[0] > kDarkTileChannelMax || c0[1] > kDarkTileChannelMax || c0[2] > kDarkTileChannelMax) return std::nullopt;

  // Where each pixel lies on the line from tile to glyph colour, times its alpha.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height);
  std::uint32_t left = width, right = 0, top = height, bottom = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const std::uint8_t* p = rgba.data() + i * 4;
      double dot = 0;
      for (int c = 0; c < 3; ++c) dot += (double{p[c]} - c0[c]) * (double{c1[c]} - c0[c]);
      const double t = clamp01(dot / static_cast<double>(dist2));
      mask[i] = to_byte(t * p[3]);
      if (mask[i] > kMaskVisibleAbove) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
    }
  }
  if (left >= right || top >= bottom) return std::nullopt;

  const std::uint32_t k = std::max(right - left, bottom - top);
  const std::int64_t crop_left = static_cast<std::int64_t>((left + right) / 2) - k / 2;
  const std::int64_t crop_top = static_cast<std::int64_t>((top + bottom) / 2) - k / 2;
  const GlyphMask crop = crop_glyph_mask(k, crop_left, crop_top, width, height, mask);

  const double radius = size / 32.0;
  const int reach = static_cast<int>(std::ceil(radius));
  const std::int64_t wanted_side = static_cast<std::int64_t>(size) - (2 * reach + 2);
  const std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(wanted_side, 1));

  const std::vector<double> glyph = lanczos3_resample(crop.bytes, crop.side, n);
  std::vector<double> plane(static_cast<std::size_t>(size) * size, 0.0);
  const std::uint32_t offset = size > n ? (size - n) / 2 : 0;
  for (std::uint32_t y = 0; y < n && offset + y < size; ++y) {
    for (std::uint32_t x = 0; x < n && offset + x < size; ++x) {
      plane[static_cast<std::size_t>(offset + y) * size + offset + x] = glyph[static_cast<std::size_t>(y) * n + x] / 255.0;
    }
  }

  const std::vector<DiscTap> kernel = rasterize_disc(radius, reach);
  RgbaImage out;
  out.width = size;
  out.height = size;
  out.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const int s = static_cast<int>(size);
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      double o = 0;
      for (const DiscTap& tap : kernel) {
        const int nx = x + tap.dx;
        const int ny = y + tap.dy;
        if (nx < 0 || ny < 0 || nx >= s || ny >= s) continue;
        o = std::max(o, tap.weight * plane[static_cast<std::size_t>(ny) * size + nx]);
      }
      const double a = plane[static_cast<std::size_t>(y) * size + x];
      const double alpha = o * (1 - a) + a;
      if (alpha <= 0) continue;
      std::uint8_t* px = out.pixels.data() + (static_cast<std::size_t>(y) * size + x) * 4;
      for (int c = 0; c < 3; ++c) px[c] = to_byte((o * c0[c] * (1 - a) + a * c1[c]) / alpha);
      px[3] = to_byte(alpha * 255);
    }
  }
  return out;
}

} // namespace vorn
