// The Vexilor runtime on a model of the shipped size (generated weights):
//   BM_BuildRuntime     decipher and load the ~8 MB container, build the engine;
//   BM_EngineHop / BM_StageFrame  one 10 ms frame through the engine alone and
//                       through the pump's stage; the difference is what the
//                       stage costs beyond the engine's own hop (goal: under 20 us);
//   BM_Qualification    the portable kernel's 32 qualification hops; the
//                       counter `timed_24_hops_ms` stands beside its 144 ms budget.

#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "denoise/vexilor_runtime/runtime.h"
#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "denoise/vexilor_runtime/stage.h"
#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise_tools/test_model.h"

namespace {

namespace vx = vorn::vexilor;

const std::vector<std::uint8_t>& sealed_builtin_size() {
  static const std::vector<std::uint8_t> sealed = [] {
    const auto model = vorn::denoise::test::make_test_model(vorn::denoise::test::builtin_size_options());
    return vx::seal_model(model.sidecar, model.weights, vx::SealNonce{}).value();
  }();
  return sealed;
}

void BM_BuildRuntime(benchmark::State& state) {
  const auto& sealed = sealed_builtin_size();
  for (auto _ : state) {
    auto runtime = vx::VexilorRuntime::load(sealed, {});
    if (!runtime) state.SkipWithError(runtime.error().c_str());
    benchmark::DoNotOptimize(runtime);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_BuildRuntime)->Unit(benchmark::kMillisecond);

std::vector<std::int16_t> speech_like_frame(int n) {
  std::vector<std::int16_t> frame(480);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::int16_t>(((i * 7919 + n * 31) % 2001) - 1000);
  }
  return frame;
}

void BM_EngineHop(benchmark::State& state) {
  auto runtime = vx::VexilorRuntime::load(sealed_builtin_size(), {});
  if (!runtime) return state.SkipWithError(runtime.error().c_str());
  std::vector<float> hop(480);
  int n = 0;
  for (auto _ : state) {
    const auto frame = speech_like_frame(n++);
    for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = frame[i] / 32768.0f;
    benchmark::DoNotOptimize(runtime->engine.process_hop(hop, {}));
  }
}
BENCHMARK(BM_EngineHop)->Unit(benchmark::kMicrosecond);

void BM_StageFrame(benchmark::State& state) {
  std::atomic<float> strength{1.0f};
  vx::VexilorStage stage(sealed_builtin_size(), strength, std::nullopt, nullptr);
  if (!stage.has_runtime()) return state.SkipWithError("no runtime");
  std::vector<std::int16_t> block(960, 100);
  int n = 0;
  for (auto _ : state) {
    auto frame = speech_like_frame(n++);
    stage.push_reference_block(block);
    benchmark::DoNotOptimize(stage.one_frame(frame, 20, true));
  }
}
BENCHMARK(BM_StageFrame)->Unit(benchmark::kMicrosecond);

void BM_Qualification(benchmark::State& state) {
  const vorn::denoise::ScopedCpuFeatureOverride portable(false);
  auto runtime = vx::VexilorRuntime::load(sealed_builtin_size(), {});
  if (!runtime) return state.SkipWithError(runtime.error().c_str());
  double timed_ms = 0;
  for (auto _ : state) {
    int hop = 0;
    std::chrono::steady_clock::time_point warm_end;
    vx::EngineTiming timing;
    // Hops 8 to 31 are the timed ones: from the end of hop 7 to the end of hop 31.
    timing.after_hop = [&](bool ok) {
      const auto now = std::chrono::steady_clock::now();
      if (hop == 7) warm_end = now;
      if (hop == 31) timed_ms = std::chrono::duration<double, std::milli>(now - warm_end).count();
      ++hop;
      return ok;
    };
    auto qualified = vx::qualify_portable_kernel(runtime->engine, timing);
    if (!qualified) state.SkipWithError(qualified.error().c_str());
  }
  state.counters["timed_24_hops_ms"] = timed_ms;
  state.counters["budget_ms"] = 144;
}
BENCHMARK(BM_Qualification)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
