// One picture for the interface from a 1080p remote frame, the work of one
// `native_video_frame` answer: the change test, the fit, the kit's scaler and
// the RGBA conversion or the I420 copy, at 640×360 and 1920×1080 (the
// interface polls each visible video about 30 times a second, so an answer
// must take well under its 33 ms). Anchor: a plain copy of the answer's bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "media/native_video/video_frames.h"

namespace {

using vorn::native_video::StoredFrame;

StoredFrame frame_1080p() {
  auto frame = vorn::media_bindings::I420Frame::black(1920, 1080);
  for (std::size_t i = 0; i < frame.y.size(); ++i) frame.y[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  for (std::size_t i = 0; i < frame.u.size(); ++i) frame.u[i] = static_cast<std::uint8_t>(i * 3);
  return StoredFrame{std::make_shared<const vorn::media_bindings::I420Frame>(std::move(frame)), 0, 0};
}

void BM_FrameAnswer(benchmark::State& state) {
  auto slot = std::make_shared<vorn::native_video::VideoFrameSlot>();
  slot->store_frame(frame_1080p());
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const bool rgba = state.range(2) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = vorn::native_video::serve_slot_frame(*slot, width, height, rgba, true);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameAnswer)
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->ArgNames({"w", "h", "rgba"})
    ->Unit(benchmark::kMillisecond);

// The anchor: copying an RGBA 1080p answer's bytes once.
void BM_CopyAnswerBytes(benchmark::State& state) {
  std::vector<std::uint8_t> from(16 + 1920 * 1080 * 4, 7);
  for (auto _ : state) {
    std::vector<std::uint8_t> to(from.size());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_CopyAnswerBytes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
