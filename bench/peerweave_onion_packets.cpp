// Encoding and decoding of one full onion socket packet (262,220 bytes, about
// 1 MB of JSON) beside nlohmann-json doing the same. The goal: at least ten
// times the 2 MiB/s a socket may receive, and faster than nlohmann-json.
// Throughput is reported in packet bytes per second.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/packet_codec.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_event.h"

namespace {

using vorn::peerweave::kOnionSocketMaxPacket;

std::vector<std::uint8_t> full_packet() {
  std::vector<std::uint8_t> packet(kOnionSocketMaxPacket);
  std::uint32_t state = 12345;
  for (auto& byte : packet) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return packet;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kOnionSocketMaxPacket));
}

void EncodePacketEvent(benchmark::State& state) {
  const auto packet = full_packet();
  for (auto _ : state) {
    auto text = vorn::peerweave::tor_packet_event("00112233445566778899aabbccddeeff", packet);
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state);
}
BENCHMARK(EncodePacketEvent);

void EncodeWithNlohmann(benchmark::State& state) {
  const auto packet = full_packet();
  for (auto _ : state) {
    nlohmann::ordered_json event{{"type", "packet"}, {"socketId", "00112233445566778899aabbccddeeff"},
                                 {"packet", packet}};
    auto text = event.dump();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state);
}
BENCHMARK(EncodeWithNlohmann);

std::string packet_text() {
  std::string text;
  vorn::core::append_byte_array_json(text, full_packet());
  return text;
}

void DecodePacketText(benchmark::State& state) {
  const auto text = packet_text();
  for (auto _ : state) {
    auto bytes = vorn::peerweave::decode_packet_array(text, kOnionSocketMaxPacket);
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state);
}
BENCHMARK(DecodePacketText);

// The send command's path: the bridge has the argument as a JSON value.
void DecodePacketArgument(benchmark::State& state) {
  const auto value = nlohmann::json::parse(packet_text());
  for (auto _ : state) {
    auto bytes = vorn::peerweave::packet_from_argument(value, kOnionSocketMaxPacket);
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state);
}
BENCHMARK(DecodePacketArgument);

void DecodeWithNlohmann(benchmark::State& state) {
  const auto text = packet_text();
  for (auto _ : state) {
    auto bytes = nlohmann::json::parse(text).get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state);
}
BENCHMARK(DecodeWithNlohmann);

} // namespace

BENCHMARK_MAIN();
