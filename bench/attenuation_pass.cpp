// One attenuation tick against a local, headless PulseAudio with 20 other
// applications playing: a listing plus a volume write per stream (goal: well
// under the 30 ms tick). The writes are not awaited, so the server's work on
// them shows in the next tick's listing (listing_ms against writes_ms). And the requests one full duck, hold and release
// makes with 20 streams, counted on a scripted server (reported as counters:
// listings and volume writes per ramp).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sound_server.h"
#include <vorn/audio_host/pulse_api.h>

#include "voice/attenuation/app_volumes.h"
#include "voice/attenuation/worker.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
constexpr int kStreams = 20;

// range(0): 1 writes every stream's volume after the listing (a ramp tick),
// 0 only lists (a tick while holding, when nothing moved).
void BM_PassOnPulse(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  testing::SoundServer server;
  std::vector<std::unique_ptr<testing::Player>> players;
  for (int i = 0; i < kStreams; ++i) {
    players.push_back(std::make_unique<testing::Player>(server, "Player " + std::to_string(i), "player" + std::to_string(i)));
  }
  auto backend = attenuation::connect_app_volumes(audio::kPulseLibrary);
  if (!backend) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  float gain = 0.3f;
  double listing = 0;
  double writing = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto streams = backend.value()->list_app_streams();
    const auto listed = std::chrono::steady_clock::now();
    if (!streams || streams->size() < kStreams) {
      state.SkipWithError("listing failed");
      break;
    }
    gain = gain < 0.5f ? 0.7f : 0.3f;
    listing += std::chrono::duration<double, std::milli>(listed - start).count();
    if (!write) continue;
    for (const auto& stream : *streams) benchmark::DoNotOptimize(backend.value()->set_app_stream_volume(stream.key, gain));
    writing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - listed).count();
  }
  state.counters["streams"] = kStreams;
  state.counters["listing_ms"] = benchmark::Counter(listing, benchmark::Counter::kAvgIterations);
  state.counters["writes_ms"] = benchmark::Counter(writing, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PassOnPulse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Counts {
  int listings = 0;
  int writes = 0;
  std::vector<attenuation::AppStream> streams;
};

class CountingBackend final : public attenuation::AppVolumeBackend {
 public:
  explicit CountingBackend(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  core::Expected<std::vector<attenuation::AppStream>, std::string> list_app_streams() override {
    ++counts_->listings;
    return counts_->streams;
  }
  core::Expected<void, std::string> set_app_stream_volume(std::string_view key, float gain) override {
    ++counts_->writes;
    for (auto& stream : counts_->streams) {
      if (stream.key == key) stream.volume = gain;
    }
    return {};
  }
  core::Expected<void, std::string> confirm_volumes() override { return {}; }

 private:
  std::shared_ptr<Counts> counts_;
};

void BM_RequestsPerRamp(benchmark::State& state) {
  Counts last;
  for (auto _ : state) {
    auto counts = std::make_shared<Counts>();
    for (int i = 0; i < kStreams; ++i) counts->streams.push_back({std::to_string(i), "app" + std::to_string(i), "App", 1.0f, false});
    attenuation::WorkerEnv env;
    env.connect = [counts]() -> core::Expected<attenuation::AppVolumeBackendPtr, std::string> {
      return attenuation::AppVolumeBackendPtr(std::make_unique<CountingBackend>(counts));
    };
    attenuation::AttenuationWorker worker(std::move(env));
    auto now = attenuation::AttenuationWorker::Instant{} + 1000s;
    auto run_for = [&](std::chrono::nanoseconds span) {
      const auto end = now + span;
      while (worker.wait() && now + *worker.wait() <= end) {
        now += *worker.wait();
        worker.wait_over(now);
      }
      now = end;
    };
    (void)worker.handle(attenuation::message::Configure{{0.7f, {}, true}}, now);
    (void)worker.handle(attenuation::message::Signal{true}, now);
    run_for(2s);
    (void)worker.handle(attenuation::message::Signal{false}, now);
    run_for(2s);
    last = *counts;
  }
  state.counters["listings_per_ramp"] = last.listings;
  state.counters["writes_per_ramp"] = last.writes;
  state.counters["requests_per_ramp"] = last.listings * 2 + last.writes;
}
BENCHMARK(BM_RequestsPerRamp)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
