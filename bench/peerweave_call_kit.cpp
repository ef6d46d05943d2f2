// A voice call between two devices of this process on the loopback networks:
// begin to "connected" on both sides (wall milliseconds; the first
// description waits up to 1 s for its candidates), then the process CPU of
// the connected call left idle for 5 s (percent of one core, both devices;
// their microphones send nothing, the session tasks and statistics run).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "call_devices.h"

namespace {

using namespace vorn;
using namespace vorn::peerweave;
using namespace vorn::peerweave::testing;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_VoiceCallBeginToConnected(benchmark::State& state) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  double idle_percent = 0;
  for (auto _ : state) {
    Device a(std::string(kAccountA), "device-a", std::string(kAccountB), "device-b", 1, 2, runtime, clock, true);
    Device b(std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", 2, 1, runtime, clock, true);
    Leg voice;
    const auto start = std::chrono::steady_clock::now();
    connect(runtime, a, b, voice);
    const auto connected = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(connected - start).count());

    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    idle_percent = (cpu_seconds() - cpu_before) / 5.0 * 100.0;
    close_call_media(a.env, voice.offerer_id);
    close_call_media(b.env, voice.answerer_id);
  }
  state.counters["idle_cpu_percent"] = idle_percent;
  runtime.shutdown();
}
BENCHMARK(BM_VoiceCallBeginToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
