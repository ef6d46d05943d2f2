// The tray image: a cold render (decoding the variant, the colour census, the
// Lanczos reduction to 118 pixels, the outline, and the live microphone's
// 21-tap glow) should stay within 10 ms; a warm render (a copy of the cached
// base image with the mark and the badge) within 0.5 ms.

#include <benchmark/benchmark.h>

#include "desktop/tray_icon.h"

namespace {

vorn::TraySnapshot busy_snapshot() {
  vorn::TraySnapshot s;
  s.mic_state = vorn::TrayMicMode::live;
  s.unread_count = 12;
  return s;
}

void BM_TrayIconCold(benchmark::State& state) {
  const auto snapshot = busy_snapshot();
  for (auto _ : state) {
    vorn::TrayIconArt art;  // an empty cache every time
    benchmark::DoNotOptimize(art.render(snapshot));
  }
}
BENCHMARK(BM_TrayIconCold)->Unit(benchmark::kMillisecond);

void BM_TrayIconWarm(benchmark::State& state) {
  const auto snapshot = busy_snapshot();
  vorn::TrayIconArt art;
  (void)art.render(snapshot);
  for (auto _ : state) benchmark::DoNotOptimize(art.render(snapshot));
}
BENCHMARK(BM_TrayIconWarm)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
