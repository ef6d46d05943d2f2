// The card check of a card lookup event near the frame limit (goal: at most
// 0.5 ms per check), and the mailbox check of a full gift wrap.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "peerweave/relay_frames/frame_checks.h"

namespace {

using nlohmann::json;

std::string lookup_frame() {
  json event = {{"id", std::string(64, 'a')}, {"pubkey", std::string(64, 'b')}, {"created_at", 1700000000},
                {"kind", 30078}, {"sig", std::string(128, 'c')}, {"content", ""}, {"tags", json::array()}};
  event["tags"].push_back({"d", std::string(64, 'd')});
  event["tags"].push_back({"s", std::string(64, 'e')});
  event["tags"].push_back({"expiration", "1700003600"});
  for (int i = 0; i < 128; ++i) event["tags"].push_back({"l", std::string(32, 'f')});
  // Fill the content up to about 66 KB of frame.
  const std::size_t base = json::array({"EVENT", event}).dump().size();
  event["content"] = std::string(66000 - base, 'x');
  return json::array({"EVENT", event}).dump();
}

void BM_CardLookupCheck(benchmark::State& state) {
  const std::string frame = lookup_frame();
  if (!vorn::peerweave::card_frame_allowed(frame, "wss://relay.example.org/")) state.SkipWithError("refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::peerweave::card_frame_allowed(frame, "wss://relay.example.org/"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_CardLookupCheck)->Unit(benchmark::kMicrosecond);

void BM_MailboxGiftWrapCheck(benchmark::State& state) {
  json event = {{"id", std::string(64, 'a')}, {"pubkey", std::string(64, 'b')}, {"created_at", 1700000000},
                {"kind", 1059}, {"sig", std::string(128, 'c')}, {"content", std::string(60000, 'x')},
                {"tags", json::array({json::array({"p", std::string(64, 'd')}),
                                      json::array({"vorn-wrap", std::string(32, 'e')}),
                                      json::array({"expiration", "1"})})}};
  const std::string frame = json::array({"EVENT", event}).dump();
  if (!vorn::peerweave::mailbox_frame_allowed(frame, "wss://r/")) state.SkipWithError("refused");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::peerweave::mailbox_frame_allowed(frame, "wss://r/"));
}
BENCHMARK(BM_MailboxGiftWrapCheck)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
