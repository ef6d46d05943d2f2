// The microphone path's costs: the kit's audio processing per 10 ms frame as
// the pump configures it (goal: p50 and p99 under 0.5 ms), and the time from a
// join to "connected" on the loopback room service.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <vorn/audio_host/fake_host.h>
#include <vorn/core/runtime.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>
#include <vorn/media_bindings/audio_processing.h>

#include "voice/native_voice/manager.h"

namespace {

using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_AudioProcessingPerFrame(benchmark::State& state) {
  auto apm = vorn::media_bindings::AudioProcessor::create({true, true, true, true});
  if (!apm) {
    state.SkipWithError(apm.error().c_str());
    return;
  }
  std::vector<std::int16_t> frame(480);
  std::vector<std::int16_t> reverse(960);
  std::vector<double> costs;
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 480; ++i, ++n) {
      const auto far = static_cast<std::int16_t>(6000 * std::sin(0.05 * static_cast<double>(n)));
      reverse[2 * i] = reverse[2 * i + 1] = far;
      frame[i] = static_cast<std::int16_t>(far / 3 + 2000 * std::sin(0.013 * static_cast<double>(n)));
    }
    const auto started = std::chrono::steady_clock::now();
    (void)(*apm)->process_reverse(reverse);
    (void)(*apm)->set_stream_delay_ms(40);
    (void)(*apm)->process_capture(frame);
    costs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["p50_ms"] = percentile(costs, 0.5);
  state.counters["p99_ms"] = percentile(costs, 0.99);
  state.counters["goal_ms"] = 0.5;
}
BENCHMARK(BM_AudioProcessingPerFrame)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_JoinToConnected(benchmark::State& state) {
  vorn::livekit_room::loopback::RoomServiceOptions options;
  options.api_key = "bench";
  options.api_secret = "voice-pump-bench-secret";
  vorn::livekit_room::loopback::RoomService service(options);
  vorn::core::Runtime runtime(vorn::core::RuntimeConfig{4});
  vorn::NativeVoiceManager manager;
  vorn::VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, [](std::string_view) {});
  vorn::VoiceContext context;
  context.runtime = &runtime;
  context.host = std::make_shared<vorn::audio::FakeHost>();
  context.emitter = [](std::string_view, const std::string&) -> vorn::core::Expected<void, std::string> { return {}; };
  context.clock = std::make_shared<vorn::core::SteadyClock>();
  context.phase = &phase;
  context.network_ignore_mask = vorn::media_bindings::kLoopbackOnlyIgnoreMask;
  std::uint64_t generation = 0;
  for (auto _ : state) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    vorn::livekit_room::AccessClaims claims;
    claims.api_key = options.api_key;
    claims.identity = "bench-user";
    claims.not_before = now - 5;
    claims.expires = now + 600;
    claims.video.room_join = true;
    claims.video.room = "bench";
    vorn::NativeVoiceJoinOptions join;
    join.generation = generation += 2;
    join.url = service.url();
    join.token = vorn::livekit_room::make_access_token(claims, options.api_secret);
    auto joined = runtime.spawn(manager.join(context, join)).wait_for(60s);
    if (!joined || !*joined || !**joined) {
      state.SkipWithError("join failed");
      break;
    }
    state.PauseTiming();
    (void)runtime.spawn(manager.leave(context, generation)).wait_for(60s);
    state.ResumeTiming();
  }
  runtime.shutdown();
}
BENCHMARK(BM_JoinToConnected)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
