// Data-channel throughput of one direct link between two devices of this
// process, each with its own WebRTC kit: 262,218-byte kind-1 payloads written
// through the send window and read back as whole frames. Link candidates on
// loopback are refused by the route rules, so the benchmark makes a network
// namespace of its own with a veth pair (run it as root, as the tests do).

#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <vorn/core/hex.h>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_task.h"

namespace {

using namespace vorn::peerweave;
using namespace std::chrono_literals;

constexpr std::string_view kAccountA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kAccountB = "66666666-7777-4888-9999-aaaaaaaaaaaa";

SigningKey key_of(int n) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(n * 7 + i);
  return SigningKey::from_seed(seed);
}

struct Device {
  Device(std::string_view account, std::string device, std::string_view peer_account, std::string peer_device,
         int seed, int peer_seed)
      : layer({}) {
    (void)layer.configure({"main", std::string(account), device, Mode::fallback,
                           {{std::string(peer_account), peer_device, vorn::core::to_lower_hex(key_of(peer_seed).public_key())}},
                           {}});
    environment.layer = &layer;
    environment.peers = &kit;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_of(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, 'b');
    begin.events = [this](const nlohmann::ordered_json& event) {
      const std::string type = event["type"];
      std::lock_guard lock(mutex);
      if (type == "packet") {
        ++packets;
      } else {
        events.push_back(event);
      }
      changed.notify_all();
      return true;
    };
  }
  ~Device() {
    layer.reset_account_links(std::nullopt);
    kit.release();
  }
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    std::optional<nlohmann::ordered_json> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (e["type"] == type) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  DirectLayerState layer;
  DirectLinkKit kit;
  LinkEnvironment environment;
  BeginRequest begin;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> events;
  std::uint64_t packets = 0;
};

CandidateBatch batch_of(const nlohmann::ordered_json& event) {
  CandidateBatch batch;
  batch.signature = event["batch"]["signature"].get<std::string>();
  for (const auto& c : event["batch"]["candidates"]) {
    batch.candidates.push_back(
        {c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(), c["sdpMLineIndex"].get<std::int32_t>()});
  }
  return batch;
}

bool make_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                     "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.20/24 dev v1 && "
                     "ip link set v0 up && ip link set v1 up") == 0;
}

void BM_LinkThroughputLargeFrames(benchmark::State& state) {
  Device a(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
  Device b(kAccountB, "device-b", kAccountA, "device-a", 2, 1);
  auto offer = begin_direct_link(a.environment, a.begin);
  if (!offer) return state.SkipWithError("begin failed");
  b.begin.offer = offer->description;
  auto answer = begin_direct_link(b.environment, b.begin);
  if (!answer || !apply_direct_answer(a.environment, "main", offer->id, answer->description)) {
    return state.SkipWithError("negotiation failed");
  }
  if (auto batch = a.wait("candidates", 6s)) (void)apply_direct_candidates(b.environment, "main", answer->id, batch_of(*batch));
  if (auto batch = b.wait("candidates", 6s)) (void)apply_direct_candidates(a.environment, "main", offer->id, batch_of(*batch));
  if (!a.wait("ready") || !b.wait("ready")) return state.SkipWithError("not ready");

  std::vector<std::uint8_t> payload(262'218, 0x5a);
  payload[0] = 1;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!send_direct_payload(a.environment, "main", offer->id, payload, 30s)) {
      return state.SkipWithError("send refused");
    }
    ++sent;
  }
  // Counted once the last frame arrived whole.
  std::unique_lock lock(b.mutex);
  b.changed.wait_for(lock, 60s, [&] { return b.packets >= sent; });
  state.SetBytesProcessed(static_cast<std::int64_t>(b.packets * payload.size()));
}
BENCHMARK(BM_LinkThroughputLargeFrames)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  if (!make_namespace()) {
    std::fprintf(stderr, "needs root for a network namespace of its own\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
