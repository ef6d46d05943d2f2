// How long begin's second phase holds the direct-layer lock: the checks, the
// WebRTC kit's peer connection with the link's negotiated channel, and the
// registration, all under the one lock that LAN sends and friend-relay
// decisions also take. Reported as the median and the 99th percentile of the
// hold, beside the same phase over a peer that costs nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <vorn/core/hex.h>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct_links/link_kit.h"

namespace {

using namespace vorn::peerweave;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccount = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kPeerAccount = "66666666-7777-4888-9999-aaaaaaaaaaaa";

SigningKey peer_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 3);
  return SigningKey::from_seed(seed).value();
}

class NoEvents final : public LinkPeerEvents {
 public:
  void on_channel_state(vorn::media_bindings::DataChannelState) override {}
  void on_message(std::span<const std::uint8_t>, bool) override {}
  void on_buffered_amount_low() override {}
  void on_peer_data_channel() override {}
  void on_connection_state(vorn::media_bindings::PeerConnectionState) override {}
  void on_gathering_state(vorn::media_bindings::IceGatheringState) override {}
  void on_local_candidate(const vorn::media_bindings::IceCandidate&) override {}
  void on_message_refused() override {}
};

// A peer that is made at no cost, for the hold without the kit.
class FreePeers final : public LinkPeerFactory {
 public:
  SignalResult<std::shared_ptr<LinkPeer>> create(const vorn::media_bindings::RtcConfiguration&,
                                                 std::shared_ptr<LinkPeerEvents>) override {
    return std::shared_ptr<LinkPeer>();
  }
};

void report(benchmark::State& state, std::vector<double>& holds) {
  if (holds.empty()) return;
  std::sort(holds.begin(), holds.end());
  state.counters["median_us"] = holds[holds.size() / 2];
  state.counters["p99_us"] = holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
}

void hold_of_second_phase(benchmark::State& state, LinkPeerFactory& peers) {
  const auto key = peer_key();
  DirectLayerState layer({});
  DirectConfigureRequest policy{"main", std::string(kAccount), "device-a", Mode::fallback,
                                {{std::string(kPeerAccount), "device-b", vorn::core::to_lower_hex(key.public_key())}},
                                {}};
  if (!layer.configure(policy)) {
    state.SkipWithError("policy refused");
    return;
  }
  const auto configuration = layer.build_rtc_configuration(Route::direct, {});
  const auto generation = layer.with_policy([](const DirectPolicy* p, auto&&) { return p->generation; });
  std::vector<double> holds;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto link = std::make_shared<DirectLink>();
    link->id = "link-" + std::to_string(n);
    link->account_id = std::string(kAccount);
    link->identity = {std::string(kAccount), "device-a", std::string(kPeerAccount), "device-b",
                      vorn::core::to_lower_hex(std::to_string(n++)), Route::direct};
    link->peer_key = key.public_key();
    std::shared_ptr<LinkPeer> made;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto registered = layer.register_begun_link(link, generation, [&](DirectLink&) -> SignalResult<void> {
      auto peer = peers.create(configuration.value(), std::make_shared<NoEvents>());
      if (!peer) return vorn::core::unexpected(peer.error());
      made = std::move(*peer);
      return {};
    });
    holds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    if (!registered) state.SkipWithError("registration refused");
    layer.remove_direct_link(link->id);
    if (made) made->close();
    made.reset();
    state.ResumeTiming();
  }
  report(state, holds);
}

void BM_SecondPhaseHoldWithTheKit(benchmark::State& state) {
  DirectLinkKit kit;
  hold_of_second_phase(state, kit);
  kit.release();
}
BENCHMARK(BM_SecondPhaseHoldWithTheKit)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SecondPhaseHoldWithoutAPeer(benchmark::State& state) {
  FreePeers peers;
  hold_of_second_phase(state, peers);
}
BENCHMARK(BM_SecondPhaseHoldWithoutAPeer)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
