// What a peer writes on a direct link's data channel: the input is split into
// messages by a 2-byte length before each; every completed frame must be
// within its kind's limit, and a frame's own messages must read back whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "peerweave/direct_links/link_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::peerweave;
  const auto start = std::chrono::steady_clock::time_point{};
  LinkReceiver receiver(start);
  std::span<const std::uint8_t> input(data, size);
  auto now = start;
  while (input.size() >= 2) {
    const std::size_t length = (std::size_t{input[0]} << 8 | input[1]) % (kLinkMessageMax + 2);
    input = input.subspan(2);
    const auto message = input.first(std::min(length, input.size()));
    input = input.subspan(message.size());
    now += std::chrono::microseconds(message.size());
    const auto got = receiver.receive(message, now);
    if (got.violation) break;
    if (got.frame && (got.frame->empty() || got.frame->size() > link_frame_limit(*got.frame))) __builtin_trap();
  }
  if (link_payload_sendable(std::span(data, size))) {
    LinkReceiver again(start);
    std::size_t frames = 0;
    for (const auto& message : frame_link_payload(std::span(data, size))) {
      const auto got = again.receive(message, start);
      if (got.violation) __builtin_trap();
      if (got.frame) {
        ++frames;
        if (!std::equal(got.frame->begin(), got.frame->end(), data, data + size)) __builtin_trap();
      }
    }
    if (frames != 1) __builtin_trap();
  }
  return 0;
}
