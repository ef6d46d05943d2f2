// A crowded room held: 32 of our room clients, each publishing a tone and
// subscribed to all the others, against the loopback room service in a
// process of its own (livekit_room_crowd serve). The clients join in four
// crowd processes of eight (livekit_room_crowd join), one after another, so
// that no one process decodes the whole room's sound; each reports what its
// participants hear. Once everyone hears everyone the room is held (120 s;
// VORN_BENCH_HOLD_S sets another time) in two parts.
//
// Printed: the slowest answer to a publication, the time until everyone
// heard every other track, per part of the hold the fewest tracks that
// sounded at one participant and the fewest tone frames one track gave,
// participants that left, and the service's threads with the first group,
// the full room and at most in the hold. Goals: every publication answered
// within our client's 20 s; every participant hears all 31 others in every
// part; the service's threads stay within 2 of the first group's.
//
// The crowd's processes decode 32 × 31 streams of sound: on a machine with
// fewer than about 16 free cores the last joins' media connections come up
// late and the figures say so.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_process.h"
#include "room_crowd.h"

namespace {

using namespace std::chrono_literals;
namespace crowd = vorn::livekit_room::crowd;

constexpr const char* kKey = "bench";
constexpr const char* kSecret = "livekit-room-crowd-hold-secret";
constexpr const char* kRoom = "crowd";
constexpr std::size_t kGroups = 4;
constexpr std::size_t kGroupSize = 8;
constexpr std::size_t kParticipants = kGroups * kGroupSize;
// Our client's own limit for an answer to a publication.
constexpr auto kPublishWait = 20s;
// Each join makes the service renegotiate with everyone before it.
constexpr auto kEveryoneWait = 180s;
constexpr int kHoldParts = 2;

// What every participant of the groups hears now; empty when a group is gone
// or answers garbled.
std::vector<crowd::Hearing> tally(std::vector<vorn::testing::PipedChild>& groups) {
  std::vector<crowd::Hearing> all;
  for (auto& group : groups) {
    if (!group.write("tally\n")) return {};
    const auto line = group.line("tally");
    const auto hearings = line ? crowd::hearings_from(*line) : std::nullopt;
    if (!hearings) return {};
    all.insert(all.end(), hearings->begin(), hearings->end());
  }
  return all;
}

bool everyone_hears_everyone(const std::vector<crowd::Hearing>& hearings) {
  return hearings.size() == kParticipants && std::all_of(hearings.begin(), hearings.end(), [](const auto& hearing) {
           return hearing.subscribed == kParticipants - 1 && hearing.heard == kParticipants - 1;
         });
}

// "published COUNT slowest MS": the milliseconds.
double slowest_ms(const std::string& published) {
  std::istringstream words(published);
  std::size_t count = 0;
  std::string word;
  double ms = -1;
  words >> count >> word >> ms;
  return word == "slowest" ? ms : -1;
}

void BM_ThirtyTwoHearEachOther(benchmark::State& state) {
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
    const auto url = service.line("url");
    if (!url) {
      state.SkipWithError("the service did not start");
      return;
    }
    std::vector<vorn::testing::PipedChild> groups;
    long threads_early = 0;
    double slowest_publish_ms = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      groups.push_back(vorn::testing::PipedChild(
          {VORN_LK_CROWD, "join", *url, kKey, kSecret, kRoom, "g" + std::to_string(g) + "-",
           std::to_string(kGroupSize), std::to_string(std::chrono::seconds(kPublishWait).count())}));
      const auto published = groups.back().line("published");
      if (!published) {
        state.SkipWithError(("group " + std::to_string(g) + " did not publish (its reason is above)").c_str());
        return;
      }
      slowest_publish_ms = std::max(slowest_publish_ms, slowest_ms(*published));
      if (g == 0) threads_early = crowd::thread_count(service.pid());
    }

    std::vector<crowd::Hearing> hearings;
    const bool everyone = vorn::testing::eventually(
        [&] {
          hearings = tally(groups);
          return everyone_hears_everyone(hearings);
        },
        kEveryoneWait);
    const double everyone_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::size_t fewest_heard = kParticipants - 1;
    for (const auto& hearing : hearings) fewest_heard = std::min(fewest_heard, hearing.heard);
    if (hearings.size() != kParticipants) fewest_heard = 0;
    const long threads_full = crowd::thread_count(service.pid());

    // The hold, in parts: what sounded at every participant in each.
    long threads_peak = threads_full;
    const double service_cpu_start = crowd::cpu_seconds(service.pid());
    const auto hold_start = std::chrono::steady_clock::now();
    for (int part = 1; part <= kHoldParts; ++part) {
      while (std::chrono::steady_clock::now() - hold_start < crowd::bench_hold_time() * part / kHoldParts) {
        threads_peak = std::max(threads_peak, crowd::thread_count(service.pid()));
        std::this_thread::sleep_for(1s);  // a sampling period, not a wait for an event
      }
      hearings = tally(groups);
      std::size_t fewest_sounding = hearings.size() == kParticipants ? kParticipants - 1 : 0;
      std::uint64_t fewest_frames = UINT64_MAX;
      std::size_t left = kParticipants - std::min(kParticipants, hearings.size());
      for (const auto& hearing : hearings) {
        fewest_sounding = std::min(fewest_sounding, hearing.sounding);
        fewest_frames = std::min(fewest_frames, hearing.fewest_frames);
        if (!hearing.connected) ++left;
      }
      const std::string at = "part" + std::to_string(part) + "_";
      state.counters[at + "fewest_tracks_sounding"] = static_cast<double>(fewest_sounding);
      state.counters[at + "quietest_track_frames"] = hearings.empty() ? 0 : static_cast<double>(fewest_frames);
      state.counters[at + "participants_gone"] = static_cast<double>(left);
    }
    const double hold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - hold_start).count();

    state.counters["participants"] = kParticipants;
    state.counters["slowest_publish_ms"] = slowest_publish_ms;
    state.counters["everyone_heard_s"] = everyone ? everyone_s : -1;
    state.counters["fewest_tracks_heard"] = static_cast<double>(fewest_heard);
    state.counters["service_threads_first_group"] = static_cast<double>(threads_early);
    state.counters["service_threads_full"] = static_cast<double>(threads_full);
    state.counters["service_threads_hold_peak"] = static_cast<double>(threads_peak);
    state.counters["service_cpu_pct_per_participant"] =
        100.0 * (crowd::cpu_seconds(service.pid()) - service_cpu_start) / hold_s / kParticipants;
  }
}
BENCHMARK(BM_ThirtyTwoHearEachOther)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
