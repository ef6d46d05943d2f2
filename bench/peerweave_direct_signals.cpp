// The direct layer's hot checks. Beside the signature, a description's time is
// the WebRTC kit's parse of its lines other than candidates (the kit's own
// candidate collection grows with the square of the candidate lines, so they
// are read by our reader of the kit's candidate form, as are a batch's
// candidates, where every candidate object the kit makes draws a random id
// from the secure generator); the two 12 KiB rows show a text full of
// candidates and one with a single candidate. Goals: verify_description of a 12 KiB SDP and
// verify_candidate_batch of 24 candidates within 100 µs each, with libsodium's
// own verify of the same bytes as the anchor (the Ratio rows); a configure
// with 2,048 admitted peers (its time under the lock is the
// compare-and-replace step, reported beside the whole call).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <vorn/core/hex.h>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/signal_kit.h"
#include "peerweave/direct/signals.h"

#include <vorn/media_bindings/sdp.h>

namespace {

using namespace vorn::peerweave;

SigningKey key_of(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(n));
  return SigningKey::from_seed(seed).value();
}

const LinkIdentity kSender{"11111111-2222-4333-8444-555555555555", "device-a",
                           "66666666-7777-4888-9999-aaaaaaaaaaaa", "device-b", "session-1", Route::direct};
const LinkIdentity kReceiver{"66666666-7777-4888-9999-aaaaaaaaaaaa", "device-b",
                             "11111111-2222-4333-8444-555555555555", "device-a", "session-1", Route::direct};

// 12 KiB with one candidate: the rest is attribute lines the kit reads past.
std::string large_sdp_few_candidates() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=candidate:1 1 udp 2122260223 198.51.100.1 40000 typ host generation 0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:"
      "23:45:67:89\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  while (sdp.size() + 82 <= 12'288) sdp += "a=x-note:" + std::string(71, 'n') + "\r\n";
  return sdp;
}

std::string large_sdp() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:"
      "23:45:67:89\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  for (int i = 0; sdp.size() < 12'200; ++i) {
    const std::string line = "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 198.51.100." +
                             std::to_string(i % 250 + 1) + " " + std::to_string(40000 + i) +
                             " typ host generation 0\r\n";
    if (sdp.size() + line.size() > 12'288) break;
    sdp += line;
  }
  return sdp;
}

void BM_VerifyDescription12KiB(benchmark::State& state) {
  const auto key = key_of(1);
  const auto description = *sign_description(kSender, key, false, large_sdp());
  const auto peer = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify_description(kReceiver, peer, false, description));
  state.counters["sdp_bytes"] = static_cast<double>(description.sdp.size());
}
BENCHMARK(BM_VerifyDescription12KiB)->Unit(benchmark::kMicrosecond);

void BM_VerifyDescription12KiBOneCandidate(benchmark::State& state) {
  const auto key = key_of(1);
  const auto description = *sign_description(kSender, key, false, large_sdp_few_candidates());
  const auto peer = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify_description(kReceiver, peer, false, description));
  state.counters["sdp_bytes"] = static_cast<double>(description.sdp.size());
}
BENCHMARK(BM_VerifyDescription12KiBOneCandidate)->Unit(benchmark::kMicrosecond);

// The kit's own parse of the same text, the other floor of the row above.
void BM_Part_KitParse12KiBOneCandidate(benchmark::State& state) {
  const std::string sdp = large_sdp_few_candidates();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::media_bindings::parse_session_fingerprints(vorn::media_bindings::SdpType::offer, sdp));
  }
}
BENCHMARK(BM_Part_KitParse12KiBOneCandidate)->Unit(benchmark::kMicrosecond);

void BM_Anchor_SodiumVerify12KiB(benchmark::State& state) {
  const auto key = key_of(1);
  const auto description = *sign_description(kSender, key, false, large_sdp());
  const auto message = description_signing_bytes(kReceiver, Direction::verifying, "offer", description.fingerprint,
                                                 description.sdp);
  const auto peer = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify_signature_hex(peer, message, description.signature));
}
BENCHMARK(BM_Anchor_SodiumVerify12KiB)->Unit(benchmark::kMicrosecond);

// The machine these run on is shared, so a goal is judged as the ratio of a
// check to libsodium's verify of the same bytes. The two are timed in turn,
// in alternating order, so both see the same load; the ratio is the one of
// their medians.
template <class Check, class Anchor>
void run_ratio(benchmark::State& state, Check check, Anchor anchor) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> check_ns;
  std::vector<double> anchor_ns;
  bool check_first = true;
  const auto timed = [](auto&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    if (check_first) {
      check_ns.push_back(timed(check));
      anchor_ns.push_back(timed(anchor));
    } else {
      anchor_ns.push_back(timed(anchor));
      check_ns.push_back(timed(check));
    }
    check_first = !check_first;
  }
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double check_median = median(check_ns);
  const double anchor_median = median(anchor_ns);
  state.counters["check_us"] = check_median / 1000.0;
  state.counters["anchor_us"] = anchor_median / 1000.0;
  state.counters["ratio"] = check_median / anchor_median;
}

// A check of a 12 KiB text (by default the one with one candidate) over the
// anchor, timed in turn.
template <class Check>
void run_description_ratio(benchmark::State& state, Check check,
                           const std::string& sdp = large_sdp_few_candidates()) {
  const auto key = key_of(1);
  const auto description = *sign_description(kSender, key, false, sdp);
  const auto message = description_signing_bytes(kReceiver, Direction::verifying, "offer", description.fingerprint,
                                                 description.sdp);
  const auto peer = key.public_key();
  run_ratio(
      state, [&] { benchmark::DoNotOptimize(check(kReceiver, peer, false, description)); },
      [&] { benchmark::DoNotOptimize(verify_signature_hex(peer, message, description.signature)); });
}

// The goal row of a description: verify_description of the 12 KiB text with
// one candidate over the anchor (100 µs against libsodium's ~67 µs on an idle
// machine: a ratio of about 1.49).
void BM_Ratio_VerifyDescription12KiB(benchmark::State& state) {
  run_description_ratio(state, [](const auto&... args) { return verify_description(args...); });
}
BENCHMARK(BM_Ratio_VerifyDescription12KiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The goal row of a text full of candidates (about 150 lines): within 2x the
// anchor. Its candidate lines are read by our own reader; the kit parses the
// rest, and the whole text once more only when a link takes it.
void BM_Ratio_VerifyDescription12KiBFull(benchmark::State& state) {
  run_description_ratio(
      state, [](const auto&... args) { return verify_description(args...); }, large_sdp());
}
BENCHMARK(BM_Ratio_VerifyDescription12KiBFull)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The checks of the same text before the kit's parse (fingerprint, signed
// bytes, signature, candidate lines) over the anchor: what is over 1 is our
// own byte work.
void BM_Part_RatioCheckDescription12KiB(benchmark::State& state) {
  run_description_ratio(state, [](const auto&... args) { return check_description(args...); });
}
BENCHMARK(BM_Part_RatioCheckDescription12KiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

std::vector<Candidate> batch_of_24() {
  std::vector<Candidate> out;
  for (int i = 0; i < 24; ++i) {
    out.push_back({"candidate:" + std::to_string(i) + " 1 udp 2122260223 198.51.100." + std::to_string(i + 1) +
                       " " + std::to_string(40000 + i) + " typ host generation 0",
                   "0", 0});
  }
  return out;
}

void BM_VerifyCandidateBatch24(benchmark::State& state) {
  const auto key = key_of(1);
  const auto batch = *sign_candidate_batch(kSender, key, batch_of_24());
  const auto peer = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify_candidate_batch(kReceiver, peer, batch));
}
BENCHMARK(BM_VerifyCandidateBatch24)->Unit(benchmark::kMicrosecond);

void BM_Anchor_SodiumVerifyBatch24(benchmark::State& state) {
  const auto key = key_of(1);
  const auto batch = *sign_candidate_batch(kSender, key, batch_of_24());
  const auto message = *candidate_batch_signing_bytes(kReceiver, Direction::verifying, batch.candidates);
  const auto peer = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify_signature_hex(peer, message, batch.signature));
}
BENCHMARK(BM_Anchor_SodiumVerifyBatch24)->Unit(benchmark::kMicrosecond);

// A check of the 24-candidate batch over the anchor, timed in turn.
template <class Check>
void run_batch_ratio(benchmark::State& state, Check check) {
  const auto key = key_of(1);
  const auto batch = *sign_candidate_batch(kSender, key, batch_of_24());
  const auto message = *candidate_batch_signing_bytes(kReceiver, Direction::verifying, batch.candidates);
  const auto peer = key.public_key();
  run_ratio(
      state, [&] { benchmark::DoNotOptimize(check(kReceiver, peer, batch)); },
      [&] { benchmark::DoNotOptimize(verify_signature_hex(peer, message, batch.signature)); });
}

// The goal row of a batch: verify_candidate_batch of 24 candidates over the
// anchor.
void BM_Ratio_VerifyCandidateBatch24(benchmark::State& state) {
  run_batch_ratio(state, [](const auto&... args) { return verify_candidate_batch(args...); });
}
BENCHMARK(BM_Ratio_VerifyCandidateBatch24)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The checks of the same batch before the kit's parse (forms, signed bytes,
// signature, routes): what is over 1 is our own work.
void BM_Part_RatioCheckCandidateBatch24(benchmark::State& state) {
  run_batch_ratio(state, [](const auto&... args) { return check_candidate_batch(args...); });
}
BENCHMARK(BM_Part_RatioCheckCandidateBatch24)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 2,048 peers, each with a key of its own.
DirectConfigureRequest request_with_2048(std::string local_device) {
  static const std::vector<std::string> endpoints = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 2'048; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      out.push_back(vorn::core::to_lower_hex(SigningKey::from_seed(seed).value().public_key()));
    }
    return out;
  }();
  DirectConfigureRequest request{"main", kSender.local_account, std::move(local_device), Mode::fallback, {}, {}};
  for (int i = 0; i < 2'048; ++i) {
    request.peers.push_back({kSender.peer_account, "d" + std::to_string(i), endpoints[i]});
  }
  return request;
}

// The first configure: every key gets its curve check.
void BM_Configure2048PeersFirst(benchmark::State& state) {
  const auto a = request_with_2048("device-a");
  for (auto _ : state) {
    state.PauseTiming();
    DirectLayerState layer(DirectLayerHooks{});
    state.ResumeTiming();
    benchmark::DoNotOptimize(layer.configure(a));
  }
}
BENCHMARK(BM_Configure2048PeersFirst)->Unit(benchmark::kMicrosecond);

// Alternating devices, so every call replaces the policy. The entries'
// checks (a curve point check per endpoint key) run before the lock; a
// second thread that keeps asking the layer reports the longest wait for
// the lock it saw, which bounds the lock hold of the replacing step.
void BM_Configure2048Peers(benchmark::State& state) {
  DirectLayerState layer(DirectLayerHooks{});
  const auto a = request_with_2048("device-a");
  const auto b = request_with_2048("device-b");
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_ns{0};
  std::thread prober([&] {
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(layer.lan_allowed(kSender.local_account));
      const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start).count();
      if (waited > longest_ns.load()) longest_ns.store(waited);
    }
  });
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.configure((flip = !flip) ? a : b));
  }
  stop.store(true);
  prober.join();
  state.counters["longest_lock_wait_us"] = static_cast<double>(longest_ns.load()) / 1000.0;
}
BENCHMARK(BM_Configure2048Peers)->Unit(benchmark::kMicrosecond);

// The same request again: every check, then the lock for the comparison
// only; the difference to the call above is the replacing step's share.
void BM_Configure2048PeersUnchanged(benchmark::State& state) {
  DirectLayerState layer(DirectLayerHooks{});
  const auto a = request_with_2048("device-a");
  (void)layer.configure(a);
  for (auto _ : state) benchmark::DoNotOptimize(layer.configure(a));
}
BENCHMARK(BM_Configure2048PeersUnchanged)->Unit(benchmark::kMicrosecond);

} // namespace


BENCHMARK_MAIN();
