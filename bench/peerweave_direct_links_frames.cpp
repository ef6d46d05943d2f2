// A direct link's framing on its own: 262,218-byte kind-1 payloads cut into
// data-channel messages, and the receive path reassembling them with the
// token buckets lifted (so the numbers show the parser, not the 32 MiB/s
// budget; the goal is at least 200 MB/s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "peerweave/direct_links/link_frame.h"

namespace {

using namespace vorn::peerweave;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> bytes(kLinkFrameMaxKind1, 0x5a);
  bytes[0] = 1;
  return bytes;
}

void BM_FrameLargePayload(benchmark::State& state) {
  const auto bytes = payload();
  for (auto _ : state) {
    auto messages = frame_link_payload(bytes);
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_FrameLargePayload);

void BM_ReceiveLargeFrames(benchmark::State& state) {
  const auto messages = frame_link_payload(payload());
  LinkReceiver receiver(std::chrono::steady_clock::now());
  receiver.lift_buckets_for_bench();
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& message : messages) {
      auto got = receiver.receive(message, now);
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLinkFrameMaxKind1);
}
BENCHMARK(BM_ReceiveLargeFrames);

} // namespace

BENCHMARK_MAIN();
