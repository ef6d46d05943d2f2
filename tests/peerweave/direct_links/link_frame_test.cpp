/*
 * Checks how a payload is cut into channel messages, how a receiver joins them again, and the size
 * and rate limits on the way. A frame is a 4-byte big-endian length followed by the payload, cut
 * into messages of at most 16,384 bytes. The payload's first byte is its kind: 1 allows 262,218
 * bytes and draws on a larger receive bucket, while 0 stops at 66,048. Times are passed in to the
 * receiver and the bucket, so the rate tests never sleep.
 */
#include "peerweave/direct_links/link_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pattern repeats only every 256 bytes, so a lost or shifted byte shows up when a joined frame
// is compared with its payload. The first byte is overwritten because it selects the kind; an
// empty payload has none to set.
std::vector<std::uint8_t> payload_of(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (length > 0) bytes[0] = first;
  return bytes;
}

std::vector<std::size_t> sizes_of(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::size_t> sizes;
  for (const auto& m : messages) sizes.push_back(m.size());
  return sizes;
}

TEST(LinkFrame, CutsPayloadsIntoMessagesOfTheExactSizes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;
  };
  // The prefix takes 4 bytes of the first message: 16,380 + 4 fills one message exactly, and
  // 16,381 + 4 = 16,385 leaves a single byte for a second.
  const std::vector<Case> cases = {
      {1, {5}},
      {16'380, {16'384}},
      {16'381, {16'384, 1}},
      {16'380 + 16'384 + 2, {16'384, 16'384, 2}},
  };
  for (const auto& c : cases) {
    const auto payload = payload_of(c.length, 0);
    const auto messages = frame_link_payload(payload);
    EXPECT_EQ(sizes_of(messages), c.sizes) << c.length;
    // The prefix is the payload length, big-endian.
    EXPECT_EQ(messages[0][0], (c.length >> 24) & 0xff);
    EXPECT_EQ(messages[0][3], c.length & 0xff);
    EXPECT_EQ(messages[0][2], (c.length >> 8) & 0xff);
  }
}

TEST(LinkFrame, FirstByteSelectsTheSendLimit) {
  struct Case {
    std::size_t length;
    std::uint8_t first;
    bool sendable;
  };
  for (const auto& c : std::vector<Case>{{66'048, 0, true},
                                         {66'049, 0, false},
                                         {66'049, 2, false},
                                         {262'218, 1, true},
                                         {262'219, 1, false},
                                         {0, 0, false}}) {
    EXPECT_EQ(link_payload_sendable(payload_of(c.length, c.first)), c.sendable) << c.length << " " << int{c.first};
  }
}

TEST(LinkFrame, SendWindowCountsThePrefix) {
  // 1,048,000 + 572 + 4 is 1,048,576, exactly 1 MiB; one byte more no longer fits.
  EXPECT_TRUE(send_window_has_room(1'048'000, 572));
  EXPECT_FALSE(send_window_has_room(1'048'000, 573));
  EXPECT_FALSE(send_window_has_room(2'000'000, 1));
  EXPECT_TRUE(send_window_has_room(0, 262'218));
}

// Frames every payload and feeds its messages to a fresh receiver.
TEST(LinkReceiver, DeliversWholeFramesOfBothKinds) {
  const auto start = Clock::now();
  for (const auto& [length, first] : std::vector<std::pair<std::size_t, std::uint8_t>>{
           {1, 0}, {16'380, 0}, {16'381, 9}, {66'048, 0}, {262'218, 1}}) {
    LinkReceiver receiver(start);
    const auto payload = payload_of(length, first);
    const auto messages = frame_link_payload(payload);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto got = receiver.receive(messages[i], start);
      ASSERT_FALSE(got.violation) << length << " message " << i;
      // A frame may appear with its last message only, neither earlier nor split. The largest
      // case, 262,218 + 4 bytes, takes 17 messages.
      EXPECT_EQ(got.frame.has_value(), i + 1 == messages.size());
      if (got.frame) {
        EXPECT_EQ(*got.frame, payload);
      }
    }
  }
}

// Builds a first message whose declared length n need not match the chunk that follows, which is
// how the malformed cases are made.
std::vector<std::uint8_t> header(std::uint32_t n, std::size_t chunk, std::uint8_t first = 0) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < chunk; ++i) m.push_back(i == 0 ? first : 0x55);
  return m;
}

TEST(LinkReceiver, RefusesMalformedMessages) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> messages;  // the last one is the violation
  };
  // The oversized lengths come with a full 16,380-byte chunk, so only the declared length is
  // wrong. In the last case 40,000 - 16,380 = 23,620 bytes are still due, so the second message
  // has to be a full 16,384 bytes and 16,383 is a violation.
  const std::vector<Case> cases = {
      {"4-byte first message", {header(10, 0)}},
      {"length 0", {header(0, 1)}},
      {"66,049 with kind 0", {header(66'049, 16'380)}},
      {"262,219 with kind 1", {header(262'219, 16'380, 1)}},
      {"16,385-byte message", {std::vector<std::uint8_t>(16'385, 0)}},
      {"empty message", {{}}},
      {"under 4 bytes", {{0, 0, 1}}},
      {"first chunk too short", {header(20, 19)}},
      {"first chunk too long", {header(20, 21)}},
      {"short second chunk", {header(40'000, 16'380), std::vector<std::uint8_t>(16'383, 1)}},
  };
  const auto start = Clock::now();
  for (const auto& c : cases) {
    LinkReceiver receiver(start);
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) {
      ASSERT_FALSE(receiver.receive(c.messages[i], start).violation) << c.what;
    }
    EXPECT_TRUE(receiver.receive(c.messages.back(), start).violation) << c.what;
  }
}

TEST(LinkReceiver, Kind0BurstIsCutOffWhileASteadyStreamPasses) {
  const auto start = Clock::now();
  const auto messages = frame_link_payload(payload_of(16'380, 0));  // one 16,384-byte message
  {
    // 64 messages are exactly 1 MiB; the 65th at the same instant is too much.
    LinkReceiver receiver(start);
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(receiver.receive(messages[0], start).violation) << i;
    EXPECT_TRUE(receiver.receive(messages[0], start).violation);
  }
  {
    // 1 MiB per second for ten seconds, 64 messages a second, evenly spread.
    LinkReceiver receiver(start);
    for (int i = 0; i < 640; ++i) {
      // 15,625 microseconds is 1/64 of a second, so 16,384 bytes per step come to 1 MiB per
      // second.
      const auto at = start + std::chrono::microseconds(i * 15'625);
      ASSERT_FALSE(receiver.receive(messages[0], at).violation) << i;
    }
  }
  {
    // Kind 1 has its own, larger bucket: 4 MiB at once after the kind-0 burst.
    LinkReceiver receiver(start);
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(receiver.receive(messages[0], start).violation);
    const auto big = frame_link_payload(payload_of(262'218, 1));
    // Each frame is 262,222 bytes with its prefix. Fifteen make 3,933,330, under 4 MiB
    // (4,194,304); a sixteenth would go over.
    for (int round = 0; round < 15; ++round) {
      for (const auto& m : big) ASSERT_FALSE(receiver.receive(m, start).violation) << round;
    }
  }
}

TEST(TokenBucket, RefillsByWholeMicrosecondsUpToCapacity) {
  const auto start = Clock::now();
  TokenBucket bucket(1'000'000, 1'000'000, start);
  ASSERT_TRUE(bucket.take(1'000'000, start));
  // 999 ns is no whole microsecond, so no token has come back yet. The refused take must not use
  // up that time either, or the next one, 1 ns later, would fail too.
  EXPECT_FALSE(bucket.take(1, start + 999ns));
  EXPECT_TRUE(bucket.take(1, start + 1us));
  // A long pause (no overflow) refills to capacity only.
  EXPECT_TRUE(bucket.take(1'000'000, start + std::chrono::hours(24 * 365 * 100)));
  EXPECT_EQ(bucket.tokens(), 0u);
}

} // namespace
} // namespace vorn::peerweave
