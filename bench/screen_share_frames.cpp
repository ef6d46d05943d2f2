// A 1080p desktop picture converted to I420 and fitted into the share's box,
// the per-frame work of screen capture (goal: 3 ms of a 60 fps frame's 16.7).
// Boxes: the same size (conversion only), 1280×720 (conversion and scaling).

#include <benchmark/benchmark.h>

#include <vector>

#include "media/native_video/native_capture.h"

namespace {

void BM_ConvertAndFit(benchmark::State& state) {
  const int width = 1920;
  const int height = 1080;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4 * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  const vorn::native_video::DesktopPicture picture{width, height, width * 4, pixels.data()};
  const auto box_width = static_cast<std::uint32_t>(state.range(0));
  const auto box_height = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    auto frame = vorn::native_video::convert_and_fit(picture, box_width, box_height);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ConvertAndFit)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
