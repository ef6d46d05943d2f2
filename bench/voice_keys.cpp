// From an X11 key event to `ptt://press` reaching the application's emit: the
// reader's key handling, the event channel and the emitter thread. The goal is
// a p99 below 2 ms; the p99 is reported as a counter.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/global_keys/engine.h"
#include "desktop/global_keys/x11_reader.h"

namespace {

using namespace vorn::global_keys;

void BM_KeyEventToPress(benchmark::State& state) {
  // Engines live for the process: their threads never end.
  static auto* keys = new VoiceKeys();
  static auto* reader = new X11KeyReader(*keys);
  static std::atomic<int> published{0};
  static const bool started = [] {
    keys->remember_sink([](std::string_view, const nlohmann::ordered_json&) { published.fetch_add(1); });
    return static_cast<bool>(keys->ensure_threads(nullptr));
  }();
  if (!started) {
    state.SkipWithError("voice key threads did not start");
    return;
  }
  keys->state().ptt_keys[0].store(55);
  std::vector<double> samples;
  for (auto _ : state) {
    const int before = published.load();
    const auto start = std::chrono::steady_clock::now();
    reader->handle_key(55, true, 0);
    while (published.load() == before) std::this_thread::yield();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    const int pressed = published.load();
    reader->handle_key(55, false, 0);
    while (published.load() == pressed) std::this_thread::yield();
    state.ResumeTiming();
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_KeyEventToPress)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
