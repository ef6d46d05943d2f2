#include "peerweave/direct_links/link_frame.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vorn::peerweave {

std::size_t link_frame_limit(std::span<const std::uint8_t> payload) {
  return !payload.empty() && payload[0] == 1 ? kLinkFrameMaxKind1 : kLinkFrameMaxKind0;
}

bool link_payload_sendable(std::span<const std::uint8_t> payload) {
  return !payload.empty() && payload.size() <= link_frame_limit(payload);
}

std::vector<std::vector<std::uint8_t>> frame_link_payload(std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> messages;
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::size_t first = std::min(payload.size(), kLinkFirstChunkMax);
  std::vector<std::uint8_t> head;
  head.reserve(kLinkLengthBytes + first);
  head.push_back(static_cast<std::uint8_t>(n >> 24));
  head.push_back(static_cast<std::uint8_t>(n >> 16));
  head.push_back(static_cast<std::uint8_t>(n >> 8));
  head.push_back(static_cast<std::uint8_t>(n));
  head.insert(head.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first));
  messages.push_back(std::move(head));
  for (std::size_t at = first; at < payload.size(); at += kLinkMessageMax) {
    const std::size_t take = std::min(payload.size() - at, kLinkMessageMax);
    const auto from = payload.begin() + static_cast<std::ptrdiff_t>(at);
    messages.emplace_back(from, from + static_cast<std::ptrdiff_t>(take));
  }
  return messages;
}

bool TokenBucket::take(std::uint64_t amount, time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_refill_).count();
  if (elapsed > 0) {
    // elapsed * rate / 1e6 without overflow: whole seconds and the rest apart.
    const auto micros = static_cast<std::uint64_t>(elapsed);
    const std::uint64_t seconds = micros / 1'000'000;
    const std::uint64_t rest = micros % 1'000'000;
    std::uint64_t refill = capacity_;
    if (seconds < capacity_ / std::max<std::uint64_t>(rate_, 1) + 1) {
      refill = std::min(capacity_, seconds * rate_ + rest * rate_ / 1'000'000);
    }
    if (refill != 0) {
      tokens_ = std::min(capacity_, tokens_ + refill);
      last_refill_ = now;
    }
  }
  if (tokens_ < amount) return false;
  tokens_ -= amount;
  return true;
}

LinkReceiver::LinkReceiver(time_point created)
    : kind0_(kKind0BucketCapacity, kKind0BucketRate, created),
      kind1_(kKind1BucketCapacity, kKind1BucketRate, created) {}

void LinkReceiver::lift_buckets_for_bench() { buckets_lifted_ = true; }

LinkReceive LinkReceiver::receive(std::span<const std::uint8_t> message, time_point now) {
  const LinkReceive violation{.violation = true, .frame = std::nullopt};
  const std::size_t length = message.size();
  if (length == 0 || length > kLinkMessageMax) return violation;
  std::span<const std::uint8_t> chunk = message;
  if (expected_ == 0) {
    if (length < kLinkLengthBytes) return violation;
    const std::size_t n = (std::size_t{message[0]} << 24) | (std::size_t{message[1]} << 16) |
                          (std::size_t{message[2]} << 8) | std::size_t{message[3]};
    const int kind = length > kLinkLengthBytes && message[4] == 1 ? 1 : 0;
    if (n == 0 || n > (kind == 1 ? kLinkFrameMaxKind1 : kLinkFrameMaxKind0)) return violation;
    chunk = message.subspan(kLinkLengthBytes);
    if (chunk.size() != std::min(n, kLinkFirstChunkMax)) return violation;
    if (!buckets_lifted_ && !(kind == 1 ? kind1_ : kind0_).take(length, now)) return violation;
    expected_ = n;
    kind_ = kind;
    buffer_.clear();
    buffer_.reserve(n);
  } else {
    if (chunk.size() != std::min(expected_ - buffer_.size(), kLinkMessageMax)) return violation;
    if (!buckets_lifted_ && !(kind_ == 1 ? kind1_ : kind0_).take(length, now)) return violation;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (buffer_.size() < expected_) return {};
  expected_ = 0;
  return {.violation = false, .frame = std::exchange(buffer_, {})};
}

} // namespace vorn::peerweave
