#pragma once

// The framing of a direct link's data channel. A payload travels as one
// frame: a 4-byte big-endian length, then the payload, cut into binary
// data-channel messages of at most 16,384 bytes (the first carries the length
// and up to 16,380 payload bytes). The first payload byte picks the frame's
// kind: 1 allows larger frames and has its own, faster token bucket.
//
// The receiver is the one reader of the peer's bytes: every message is
// checked against the announced length, the exact chunk sizes and the
// kind's token bucket; any deviation is a violation, which the link answers
// by closing itself.
//
// Thread-safety: plain values; the link guards its receiver with a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::peerweave {

inline constexpr std::size_t kLinkMessageMax = 16'384;
inline constexpr std::size_t kLinkLengthBytes = 4;
inline constexpr std::size_t kLinkFirstChunkMax = kLinkMessageMax - kLinkLengthBytes;
// 65,536 + 512 and 262,144 + 74: a payload and the headers it carries.
inline constexpr std::size_t kLinkFrameMaxKind0 = 66'048;
inline constexpr std::size_t kLinkFrameMaxKind1 = 262'218;
// At most this much (payloads and their length prefixes) waits in a channel.
inline constexpr std::uint64_t kLinkSendWindow = 1'048'576;

// The largest payload of the kind the payload's first byte selects.
[[nodiscard]] std::size_t link_frame_limit(std::span<const std::uint8_t> payload);
// 1 byte up to the kind's limit.
[[nodiscard]] bool link_payload_sendable(std::span<const std::uint8_t> payload);
// The data-channel messages of one frame; the payload must be sendable.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> frame_link_payload(std::span<const std::uint8_t> payload);
// Whether a payload fits beside what the channel already buffers.
[[nodiscard]] constexpr bool send_window_has_room(std::uint64_t buffered, std::size_t payload_length) {
  return buffered <= kLinkSendWindow && payload_length + kLinkLengthBytes <= kLinkSendWindow - buffered;
}

// Bytes per second with a burst; refilled by whole elapsed microseconds.
class TokenBucket {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  TokenBucket(std::uint64_t capacity, std::uint64_t rate, time_point start)
      : tokens_(capacity), capacity_(capacity), rate_(rate), last_refill_(start) {}
  // Refills, then takes `amount` when that many tokens are there.
  [[nodiscard]] bool take(std::uint64_t amount, time_point now);
  [[nodiscard]] std::uint64_t tokens() const { return tokens_; }

 private:
  std::uint64_t tokens_;
  std::uint64_t capacity_;
  std::uint64_t rate_;
  time_point last_refill_;
};

inline constexpr std::uint64_t kKind0BucketCapacity = 1'048'576;
inline constexpr std::uint64_t kKind0BucketRate = 1'048'576;
inline constexpr std::uint64_t kKind1BucketCapacity = 4'194'304;
inline constexpr std::uint64_t kKind1BucketRate = 33'554'432;

// What one received message did.
struct LinkReceive {
  bool violation = false;
  // A frame that this message completed: its whole payload.
  std::optional<std::vector<std::uint8_t>> frame;
};

class LinkReceiver {
 public:
  using time_point = TokenBucket::time_point;
  explicit LinkReceiver(time_point created);
  // One binary message. After a violation the receiver is spent: the link closes.
  [[nodiscard]] LinkReceive receive(std::span<const std::uint8_t> message, time_point now);
  // Lifts both buckets (benchmarks of the parser alone).
  void lift_buckets_for_bench();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t expected_ = 0;  // 0: no frame in progress
  int kind_ = 0;
  TokenBucket kind0_;
  TokenBucket kind1_;
  bool buckets_lifted_ = false;
};

} // namespace vorn::peerweave
