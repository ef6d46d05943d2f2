// Join to Connected for our room client against the loopback room service
// on 127.0.0.1 (goal: under 300 ms), the same join with a shared key set up
// first as an encrypted voice join does (goal: at most 50 ms more), LiveKit's
// browser SDK's connect to the same service for comparison (its own
// measure of room.connect in Chromium; needs the browser peer the room
// tests' set-up installs), the relay of one data packet from one
// participant to another through the service, and tone onset through the
// service: from the first loud 10 ms block captured to the first loud block
// the subscriber reads (goal: under 100 ms), and the service's own time per
// forwarded audio frame: its frame hooks taking the frame in from the
// publisher and handing it to the subscriber's sender (goal: under 20 µs).
// BM_KeyedJoinsBesidePlain times, in one run, a plain join beside a join
// whose key was known before it (derived ahead in the owner's cache; goal:
// at most 10 ms more) and one whose key is set again (cached).
// BM_FirstKeyedJoinBesideNodeSdk times, in one run, our join with a key
// never seen before (its derivation beside the join's signalling, set by
// connect) beside a plain one,
// and LiveKit's Node SDK doing the same (its room.connect as it timed it, the
// Node start outside the measure; needs the Node peer the room tests' set-up
// installs): goal, our extra time at most the SDK's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"
#include "vorn/media_bindings/key_derivation_cache.h"
#include "vorn/media_bindings/key_provider.h"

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

// A shared key for connect to set beside the join's signalling, as the
// voice layer's encrypted join hands it over.
std::vector<std::uint8_t> key_bytes(const std::string& key) { return {key.begin(), key.end()}; }

RoomOptions loopback_options() {
  RoomOptions options;
  options.factory_options.network_ignore_mask = vorn::media_bindings::kLoopbackOnlyIgnoreMask;
  return options;
}

// Joins to Connected one after another, each with the options `make_options`
// gives it, made inside the measure (a key's provider is part of an encrypted
// join; connect sets the key); each room closes outside it. No options skips the benchmark.
template <typename MakeOptions>
void time_joins(benchmark::State& state, std::string_view prefix, MakeOptions make_options) {
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  int n = 0;
  for (auto _ : state) {
    auto options = make_options();
    if (!options) {
      state.SkipWithError("could not set the key");
      break;
    }
    auto room = Room::connect(service.url(), token_for(std::string(prefix) + std::to_string(n++)), *options);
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

void BM_JoinToConnected(benchmark::State& state) {
  time_joins(state, "p", [] { return std::optional(loopback_options()); });
}
BENCHMARK(BM_JoinToConnected)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The key is set on a new provider each time, by connect, as each encrypted join does.
void BM_JoinWithKeyToConnected(benchmark::State& state) {
  const std::string key = "a shared room key for the bench";
  time_joins(state, "k", [&]() -> std::optional<RoomOptions> {
    auto provider = vorn::media_bindings::KeyProvider::create(vorn::media_bindings::room_key_provider_options());
    if (!provider) return std::nullopt;
    auto options = loopback_options();
    options.e2ee = E2eeOptions{*provider, key_bytes(key)};
    return options;
  });
}
BENCHMARK(BM_JoinWithKeyToConnected)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Each iteration: a plain join, a join with a key known since the last
// iteration (derived ahead in the owner's cache then, as the voice layer
// starts it when a join names the key) and a join with one key set again,
// in turns; the iteration's time is the known key's join, the
// counters each kind's median and its extra time over the plain join.
void BM_KeyedJoinsBesidePlain(benchmark::State& state) {
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  auto cache = std::make_shared<vorn::media_bindings::KeyDerivationCache>();
  const auto salt = vorn::media_bindings::room_key_provider_options().ratchet_salt;
  auto as_bytes = [](const std::string& key) {
    return std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  };
  const std::string repeated = "a room key set again";
  int n = 0;
  // Joins to Connected with the key (none: plain); milliseconds, or nothing on a failure.
  auto join = [&](const std::string* key) -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    auto options = loopback_options();
    if (key != nullptr) {
      auto provider = vorn::media_bindings::KeyProvider::create(vorn::media_bindings::room_key_provider_options(), {},
                                                                cache);
      if (!provider) return std::nullopt;
      options.e2ee = E2eeOptions{*provider, key_bytes(*key)};
    }
    auto room = Room::connect(service.url(), token_for("j" + std::to_string(n++)), options);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!room) return std::nullopt;
    (*room)->close();
    return took;
  };
  if (!join(&repeated)) {  // the repeated key's first set, outside the figures
    state.SkipWithError("could not join");
    return;
  }
  std::vector<double> plain, known, again;
  auto key_of = [](int i) { return "a key known before join " + std::to_string(i); };
  // A key becomes known well before its join: its derivation has ended
  // (outside the figures) when the join comes.
  auto learn = [&](int i) {
    cache->prepare(as_bytes(key_of(i)), salt);
    (void)cache->chain(as_bytes(key_of(i)), salt);
  };
  learn(0);
  int i = 0;
  for (auto _ : state) {
    const std::string key = key_of(i);
    std::optional<double> took[3];
    // The three kinds in turn take the first place, where a join after
    // another's close finds the service busiest.
    for (int k = 0; k < 3; ++k) {
      const int kind = (i + k) % 3;
      took[kind] = join(kind == 0 ? nullptr : kind == 1 ? &key : &repeated);
      if (!took[kind]) {
        state.SkipWithError("could not join");
        return;
      }
    }
    learn(++i);
    plain.push_back(*took[0]);
    known.push_back(*took[1]);
    again.push_back(*took[2]);
    state.SetIterationTime(*took[1] / 1e3);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["plain_ms"] = median(plain);
  state.counters["known_key_ms"] = median(known);
  state.counters["key_set_again_ms"] = median(again);
  state.counters["known_key_extra_ms"] = median(known) - median(plain);
  state.counters["key_set_again_extra_ms"] = median(again) - median(plain);
}
BENCHMARK(BM_KeyedJoinsBesidePlain)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

// The Node SDK's room.connect as its peer timed it, with the shared key when
// one is given; nothing when it did not connect.
std::optional<double> node_sdk_join(const std::string& url, const std::string& identity, const std::string* key) {
  const std::string dir = VORN_LK_PEER_DIR;
  // The peer leaves at once: its standard input is empty.
  const std::string command = "cd '" + dir + "' && VORN_LK_URL='" + url + "' VORN_LK_KEY=bench VORN_LK_SECRET='" +
                              kSecret + "' VORN_LK_ROOM=bench VORN_LK_IDENTITY='" + identity + "'" +
                              (key ? " VORN_LK_E2EE_KEY='" + *key + "'" : std::string()) +
                              " node peer.mjs </dev/null 2>/dev/null";
  FILE* peer = ::popen(command.c_str(), "r");
  if (peer == nullptr) return std::nullopt;
  std::optional<double> ms;
  char line[65536];
  while (std::fgets(line, sizeof line, peer) != nullptr) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "connected") ms = event.value("ms", 0.0);
  }
  ::pclose(peer);
  return ms;
}

// Each iteration: our plain join, ours with a new key, the Node SDK's plain
// join and its join with a new key, in turns; the counters each kind's median
// and the two extra times.
void BM_FirstKeyedJoinBesideNodeSdk(benchmark::State& state) {
  if (!std::filesystem::exists(std::string(VORN_LK_PEER_DIR) + "/node_modules/@livekit/rtc-node")) {
    state.SkipWithError("the Node peer is not installed: run ctest -L livekit-room first");
    return;
  }
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  int n = 0;
  auto ours = [&](const std::string* key) -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    auto options = loopback_options();
    if (key != nullptr) {
      auto provider = vorn::media_bindings::KeyProvider::create(vorn::media_bindings::room_key_provider_options());
      if (!provider) return std::nullopt;
      options.e2ee = E2eeOptions{*provider, key_bytes(*key)};
    }
    auto room = Room::connect(service.url(), token_for("f" + std::to_string(n++)), options);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!room) return std::nullopt;
    (*room)->close();
    return took;
  };
  std::vector<double> times[4];  // ours plain, ours new key, SDK plain, SDK new key
  int i = 0;
  for (auto _ : state) {
    const std::string key = "a key first seen at join " + std::to_string(i);
    std::optional<double> took[4];
    for (int k = 0; k < 4; ++k) {
      const int kind = (i + k) % 4;
      const std::string* with = kind % 2 == 1 ? &key : nullptr;
      // Each kind's key is its own: a first derivation each time.
      const std::string node_key = key + " for node";
      took[kind] = kind < 2 ? ours(with) : node_sdk_join(service.url(), "n" + std::to_string(n++), with ? &node_key : nullptr);
      if (!took[kind]) {
        state.SkipWithError(kind < 2 ? "could not join" : "the Node SDK did not connect");
        return;
      }
    }
    for (int k = 0; k < 4; ++k) times[k].push_back(*took[k]);
    state.SetIterationTime(*took[1] / 1e3);
    ++i;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["plain_ms"] = median(times[0]);
  state.counters["new_key_ms"] = median(times[1]);
  state.counters["new_key_extra_ms"] = median(times[1]) - median(times[0]);
  state.counters["sdk_plain_ms"] = median(times[2]);
  state.counters["sdk_new_key_ms"] = median(times[3]);
  state.counters["sdk_new_key_extra_ms"] = median(times[3]) - median(times[2]);
}
BENCHMARK(BM_FirstKeyedJoinBesideNodeSdk)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// The browser SDK's room.connect with default options, as its page timed it;
// Chromium's start is outside the measure.
void BM_BrowserSdkConnect(benchmark::State& state) {
  const std::string dir = VORN_LK_BROWSER_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/livekit-client")) {
    state.SkipWithError("the browser peer is not installed: run ctest -L livekit-room first");
    return;
  }
  loopback::RoomService service(loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret});
  int n = 0;
  for (auto _ : state) {
    // The driver leaves at once: its standard input is empty.
    const std::string command = "cd '" + dir + "' && VORN_LK_URL='" + service.url() + "' VORN_LK_TOKEN='" +
                                token_for("b" + std::to_string(n++)) + "' node driver.mjs </dev/null 2>/dev/null";
    FILE* driver = ::popen(command.c_str(), "r");
    if (driver == nullptr) {
      state.SkipWithError("could not start the browser peer");
      return;
    }
    std::optional<double> ms;
    char line[4096];
    while (std::fgets(line, sizeof line, driver) != nullptr) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "connected") ms = event.value("ms", 0.0);
    }
    ::pclose(driver);
    if (!ms) {
      state.SkipWithError("the browser did not connect");
      return;
    }
    state.SetIterationTime(*ms / 1e3);
  }
}
BENCHMARK(BM_BrowserSdkConnect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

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

// 10 ms blocks every 10 ms, as a microphone delivers them (a feeder that
// kept the source's 50 ms queue full would add its wait to the onset):
// silence, or a 440 Hz tone while `loud`. `onset_ns` is when the first loud
// block after it was cleared went to the source.
class MicrophoneFeeder {
 public:
  explicit MicrophoneFeeder(vorn::media_bindings::NativeAudioSource& source, bool loud) : loud(loud) {
    thread_ = std::thread([this, &source] {
      std::vector<std::int16_t> block(480);
      std::size_t index = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        const bool on = this->loud;
        for (auto& sample : block) {
          sample = on ? static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(index++) / 48000))
                      : 0;
        }
        if (on && onset_ns == 0) onset_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        if (!source.capture_frame(block, 1)) return;
      }
    });
  }
  ~MicrophoneFeeder() {
    stop_ = true;
    thread_.join();
  }
  MicrophoneFeeder(const MicrophoneFeeder&) = delete;
  MicrophoneFeeder& operator=(const MicrophoneFeeder&) = delete;

  std::atomic<bool> loud;
  std::atomic<std::int64_t> onset_ns{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A speaker and a listener in one room of a service. `subscribe` publishes
// the speaker's microphone track on `source` and waits for the listener's copy.
struct SpeakerAndListener {
  loopback::RoomService service{loopback::RoomServiceOptions{.api_key = "bench", .api_secret = kSecret}};
  vorn::core::Expected<RoomPtr, std::string> speaker =
      Room::connect(service.url(), token_for("speaker"), loopback_options());
  vorn::core::Expected<RoomPtr, std::string> listener =
      Room::connect(service.url(), token_for("listener"), loopback_options());
  vorn::media_bindings::NativeAudioSource source{{}, 48000, 1, 50};
  std::optional<vorn::media_bindings::MediaTrack> remote;

  bool subscribe(benchmark::State& state) {
    if (!speaker || !listener) {
      state.SkipWithError("could not join");
      return false;
    }
    auto published = (*speaker)->publish_track(
        TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone,
                            .track = (*speaker)->create_audio_track("mic", source)},
        10s);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (published && !remote && std::chrono::steady_clock::now() < deadline) {
      (void)(*listener)->next_event(100ms);
      remote = (*listener)->remote_track(published->sid);
    }
    if (!remote) state.SkipWithError("no subscription");
    return remote.has_value();
  }
};

void BM_ToneOnset(benchmark::State& state) {
  SpeakerAndListener room;
  MicrophoneFeeder feeder(room.source, false);
  if (!room.subscribe(state)) return;
  vorn::media_bindings::NativeAudioStream stream(*room.remote, 48000, 1, 20);
  auto block_is_loud = [](const auto& frame) {
    double sum = 0;
    for (const auto sample : frame.data) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(frame.data.size(), 1))) > 1000;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // Quiet first: the stream drained of the last onset.
    feeder.loud = false;
    for (int quiet_blocks = 0; quiet_blocks < 30;) {
      auto frame = stream.next_frame(1s);
      quiet_blocks = frame && !block_is_loud(*frame) ? quiet_blocks + 1 : 0;
    }
    feeder.onset_ns = 0;
    feeder.loud = true;
    state.ResumeTiming();
    for (;;) {
      auto frame = stream.next_frame(5s);
      if (!frame) {
        state.SkipWithError("the tone never arrived");
        break;
      }
      if (block_is_loud(*frame)) break;
    }
    const auto heard = std::chrono::steady_clock::now().time_since_epoch().count();
    state.SetIterationTime(static_cast<double>(heard - feeder.onset_ns.load()) / 1e9);
  }
}
BENCHMARK(BM_ToneOnset)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// Each iteration: one second of a tone from one speaker to one listener; the
// iteration's time is the service's hook time per audio frame it carried.
void BM_ForwardedAudioFrame(benchmark::State& state) {
  SpeakerAndListener room;
  MicrophoneFeeder feeder(room.source, true);
  if (!room.subscribe(state)) return;
  auto& service = room.service;
  std::this_thread::sleep_for(1s);  // past the start
  for (auto _ : state) {
    const auto before = service.relayed_frames();
    std::this_thread::sleep_for(1s);
    const auto after = service.relayed_frames();
    const auto frames = after.audio_frames - before.audio_frames;
    if (frames == 0) {
      state.SkipWithError("no frames carried");
      break;
    }
    state.SetIterationTime(static_cast<double>(after.audio_hook_ns - before.audio_hook_ns) / 1e9 /
                           static_cast<double>(frames));
    state.counters["frames_per_s"] = static_cast<double>(frames);
    // Beside the frame path: what the quiet source clocking the sender costs.
    state.counters["clock_cpu_us_per_frame"] =
        static_cast<double>(after.audio_clock_ns - before.audio_clock_ns) / 1e3 / static_cast<double>(frames);
  }
}
BENCHMARK(BM_ForwardedAudioFrame)->Unit(benchmark::kMicrosecond)->Iterations(5)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
