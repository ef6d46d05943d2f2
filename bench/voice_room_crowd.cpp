// The voice layer in a 32-participant room beside LiveKit's Node SDK holding
// the same room. The loopback room service runs in a process of its own, 30
// of our room clients (another process) each publish a tone; then our voice
// layer joins (this process: nothing else of ours runs here) and a Node SDK
// peer joins, both subscribed to every other participant, and the room is
// held (120 s; VORN_BENCH_HOLD_S sets another time). Printed: each side's
// peak RssAnon (goal: ours at most 0.5 of the SDK's), each side's processor
// time in percent of one core, and the service's per participant with its
// thread count. Needs the Node peer the room tests' set-up installs.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <vorn/audio_host/fake_host.h>
#include <vorn/core/runtime.h>

#include "child_process.h"
#include "process_figures.h"
#include "room_crowd.h"
#include "voice/native_voice/manager.h"

namespace {

using namespace std::chrono_literals;
namespace crowd = vorn::livekit_room::crowd;

constexpr const char* kKey = "bench";
constexpr const char* kSecret = "voice-room-crowd-bench-secret";
constexpr const char* kRoom = "crowd";
constexpr int kFillers = 30;

void BM_VoiceLayerInA32Room(benchmark::State& state) {
  const std::string peer_dir = VORN_LK_PEER_DIR;
  if (!std::filesystem::exists(peer_dir + "/node_modules/@livekit/rtc-node")) {
    state.SkipWithError("the Node peer is not installed: run ctest -L livekit-room first");
    return;
  }
  for (auto _ : state) {
    vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
    const auto url = service.line("url");
    if (!url) {
      state.SkipWithError("the service did not start");
      return;
    }
    vorn::testing::PipedChild fillers(
        {VORN_LK_CROWD, "join", *url, kKey, kSecret, kRoom, "filler", std::to_string(kFillers)});
    const auto published = fillers.line("published");
    if (!published) {
      state.SkipWithError("the other participants did not all publish");
      return;
    }
    // Ours.
    vorn::core::Runtime runtime(vorn::core::RuntimeConfig{4});
    vorn::NativeVoiceManager manager;
    vorn::VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, [](std::string_view) {});
    vorn::VoiceContext context;
    context.runtime = &runtime;
    context.host = std::make_shared<vorn::audio::FakeHost>();
    context.emitter = [](std::string_view, const std::string&) -> vorn::core::Expected<void, std::string> {
      return {};
    };
    context.clock = std::make_shared<vorn::core::SteadyClock>();
    context.phase = &phase;
    context.network_ignore_mask = vorn::media_bindings::kLoopbackOnlyIgnoreMask;
    vorn::NativeVoiceJoinOptions join;
    join.generation = 2;
    join.url = *url;
    join.token = crowd::token(kKey, kSecret, kRoom, "ours");
    const pid_t self = ::getpid();
    const double ours_cpu_start = crowd::cpu_seconds(self);
    auto joined = runtime.spawn(manager.join(context, join)).wait_for(120s);
    if (!joined || !*joined || !**joined) {
      const std::string why = !joined || !*joined ? "no answer" : (**joined).error();
      state.SkipWithError(("our voice layer did not join: " + why).c_str());
      return;
    }
    // The SDK's.
    vorn::testing::PipedChild sdk({"/usr/bin/env", "VORN_LK_URL=" + *url, std::string("VORN_LK_KEY=") + kKey,
                                   std::string("VORN_LK_SECRET=") + kSecret, std::string("VORN_LK_ROOM=") + kRoom,
                                   "VORN_LK_IDENTITY=sdk", "VORN_LK_HEAR_ALL=1", "node", peer_dir + "/peer.mjs"});
    if (!sdk.line("{\"event\":\"connected\"")) {
      state.SkipWithError("the Node SDK did not connect");
      return;
    }
    // env runs node in its own process: the pid is the SDK's.
    const double sdk_cpu_start = crowd::cpu_seconds(sdk.pid());
    const double service_cpu_start = crowd::cpu_seconds(service.pid());
    const auto start = std::chrono::steady_clock::now();
    long ours_peak = 0;
    long sdk_peak = 0;
    while (std::chrono::steady_clock::now() - start < crowd::bench_hold_time()) {
      ours_peak = std::max(ours_peak, vorn::testing::status_field_kib("self", "RssAnon"));
      sdk_peak = std::max(sdk_peak, vorn::testing::status_field_kib(std::to_string(sdk.pid()), "RssAnon"));
      std::this_thread::sleep_for(1s);  // a sampling period, not a wait for an event
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ours_cpu = crowd::cpu_seconds(self) - ours_cpu_start;
    const double sdk_cpu = crowd::cpu_seconds(sdk.pid()) - sdk_cpu_start;
    const double service_cpu = crowd::cpu_seconds(service.pid()) - service_cpu_start;
    state.counters["participants"] = kFillers + 2;
    state.counters["ours_peak_rss_anon_mib"] = static_cast<double>(ours_peak) / 1024.0;
    state.counters["sdk_peak_rss_anon_mib"] = static_cast<double>(sdk_peak) / 1024.0;
    state.counters["rss_anon_ratio"] = sdk_peak > 0 ? static_cast<double>(ours_peak) / static_cast<double>(sdk_peak) : 0;
    state.counters["rss_anon_goal"] = 0.5;
    state.counters["ours_cpu_pct"] = 100.0 * ours_cpu / seconds;
    state.counters["sdk_cpu_pct"] = 100.0 * sdk_cpu / seconds;
    state.counters["service_cpu_pct_per_participant"] = 100.0 * service_cpu / seconds / (kFillers + 2);
    state.counters["service_threads"] = static_cast<double>(crowd::thread_count(service.pid()));
    state.counters["service_rss_anon_mib"] = static_cast<double>(vorn::testing::status_field_kib(std::to_string(service.pid()), "RssAnon")) / 1024.0;
    sdk.close_stdin();
    sdk.wait();
    (void)runtime.spawn(manager.leave(context, join.generation)).wait_for(60s);
    runtime.shutdown();
  }
}
BENCHMARK(BM_VoiceLayerInA32Room)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
