// Join to Connected for our room client against the loopback room service
// on 127.0.0.1 (goal: under 300 ms), and the relay of one data packet from
// one participant to another through the service.

#include <chrono>

#include <benchmark/benchmark.h>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"

namespace {

using namespace vorn::livekit_room;
using namespace std::chrono_literals;

constexpr const char* kSecret = "bench-secret";

std::string token_for(const std::string& identity) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  AccessClaims claims;
  claims.api_key = "bench";
  claims.identity = identity;
  claims.not_before = now - 5;
  claims.expires = now + 3600;
  claims.video.room_join = true;
  claims.video.room = "bench";
  return make_access_token(claims, kSecret);
}

RoomOptions loopback_options() {
  RoomOptions options;
  options.factory_options.network_ignore_mask = vorn::media_bindings::kLoopbackOnlyIgnoreMask;
  return options;
}

void BM_JoinToConnected(benchmark::State& state) {
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  int n = 0;
  for (auto _ : state) {
    auto room = Room::connect(service.url(), token_for("p" + std::to_string(n++)), loopback_options());
    if (!room) {
      state.SkipWithError(room.error().c_str());
      break;
    }
    state.PauseTiming();
    (*room)->close();
    room->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinToConnected)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_DataPacketRelay(benchmark::State& state) {
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  auto sender = Room::connect(service.url(), token_for("sender"), loopback_options());
  auto receiver = Room::connect(service.url(), token_for("receiver"), loopback_options());
  if (!sender || !receiver) {
    state.SkipWithError("could not join");
    return;
  }
  const std::vector<std::uint8_t> payload(64, 7);
  // Until the receiver's channel is open.
  for (bool got = false; !got;) {
    (void)(*sender)->publish_data(payload, true, "", {});
    while (auto event = (*receiver)->next_event(100ms)) {
      if (event->type == RoomEventType::data_received) got = true;
    }
  }
  for (auto _ : state) {
    (void)(*sender)->publish_data(payload, true, "", {});
    for (;;) {
      auto event = (*receiver)->next_event(5s);
      if (!event) {
        state.SkipWithError("packet lost");
        return;
      }
      if (event->type == RoomEventType::data_received) break;
    }
  }
}
BENCHMARK(BM_DataPacketRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
