// The desktop-audio worker of a screen share with sound on the tests' private
// headless PulseAudio: the processor time of this process while the worker
// captures every playing application ("desktop"), with 1 and 32 players of a
// tone, as a percentage of one core (goal: under 2 %). The anchor is `parec`
// recording the sink's monitor for as long, measured the same way.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/linux_share_audio/desktop_audio.h"
#include "sound_server.h"

namespace {

using namespace std::chrono_literals;
using vorn::testing::Player;
using vorn::testing::SoundServer;

constexpr auto kWindow = 3s;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::unique_ptr<Player>> start_players(const SoundServer& server, int count) {
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < count; ++i) {
    players.push_back(std::make_unique<Player>(server, "Tone " + std::to_string(i), "tone" + std::to_string(i)));
  }
  (void)vorn::testing::eventually([&] { return static_cast<int>(SoundServer::sink_inputs().size()) >= count; }, 15s);
  return players;
}

void BM_WorkerCpu(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  SoundServer server;
  auto players = start_players(server, streams);
  double percent = 0;
  double blocks = 0;
  for (auto _ : state) {
    auto handle = vorn::linux_share_audio::start_desktop_audio("desktop");
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    if (handle->start_result.wait_for(4s) != std::future_status::ready || !handle->start_result.get()) {
      state.SkipWithError("the capture did not start");
      return;
    }
    const double before = cpu_seconds(RUSAGE_SELF);
    const auto started = std::chrono::steady_clock::now();
    int received = 0;
    while (std::chrono::steady_clock::now() - started < kWindow) {
      while (handle->frames.try_receive()) ++received;
      std::this_thread::sleep_for(10ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    percent += 100.0 * (cpu_seconds(RUSAGE_SELF) - before) / wall;
    blocks += received;
    handle->request_stop();
    (void)vorn::testing::eventually([] { return !vorn::linux_share_audio::desktop_audio_capture_running(); }, 5s);
  }
  state.counters["streams"] = streams;
  state.counters["core_percent"] = benchmark::Counter(percent, benchmark::Counter::kAvgIterations);
  state.counters["blocks"] = benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WorkerCpu)->Arg(1)->Arg(32)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The anchor: `parec` recording the whole sink's monitor for the same time.
void BM_ParecAnchor(benchmark::State& state) {
  SoundServer server;
  auto players = start_players(server, 1);
  double percent = 0;
  const std::string command =
      "timeout " + std::to_string(kWindow.count()) + " parec -d test_sink.monitor --raw >/dev/null 2>&1";
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::system(command.c_str()));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    percent += 100.0 * (cpu_seconds(RUSAGE_CHILDREN) - before) / wall;
  }
  state.counters["core_percent"] = benchmark::Counter(percent, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParecAnchor)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
