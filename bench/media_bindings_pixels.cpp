// Pixel conversions of the WebRTC bindings on the kit's libyuv.
// Goals: ARGB 1920x1080 to I420 1280x720 under 2 ms (libyuv's plain
// conversion, about 1 ms, is the anchor); I420 to RGBA at 1080p.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/media_bindings/video.h"

namespace {

using namespace vorn::media_bindings;

constexpr int kFullWidth = 1920;
constexpr int kFullHeight = 1080;
constexpr int kHdWidth = 1280;
constexpr int kHdHeight = 720;

std::vector<std::uint8_t> gradient_bgra(int width, int height) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7);
  return bgra;
}

void BM_I420ToRgba1080p(benchmark::State& state) {
  const I420Frame frame = I420Frame::black(kFullWidth, kFullHeight);
  for (auto _ : state) {
    auto rgba = i420_to_rgba(frame);
    benchmark::DoNotOptimize(rgba);
  }
}
BENCHMARK(BM_I420ToRgba1080p)->Unit(benchmark::kMillisecond);

void BM_Argb1080pToI420At720p(benchmark::State& state) {
  const auto bgra = gradient_bgra(kFullWidth, kFullHeight);
  for (auto _ : state) {
    auto scaled = argb_to_i420(bgra, kFullWidth, kFullHeight, kHdWidth, kHdHeight);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_Argb1080pToI420At720p)->Unit(benchmark::kMillisecond);

// The anchor: the conversion alone, without the scale.
void BM_Argb1080pToI420(benchmark::State& state) {
  const auto bgra = gradient_bgra(kFullWidth, kFullHeight);
  for (auto _ : state) {
    auto full = argb_to_i420(bgra, kFullWidth, kFullHeight);
    benchmark::DoNotOptimize(full);
  }
}
BENCHMARK(BM_Argb1080pToI420)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
