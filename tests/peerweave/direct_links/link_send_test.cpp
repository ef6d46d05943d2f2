#include "peerweave/direct_links/link_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "peerweave/direct_links/link_frame.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;

// A channel whose buffered amount the test sets; it records every message.
class FakeChannel final : public LinkChannel {
 public:
  bool send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex);
    if (refuse_after >= 0 && static_cast<int>(sent.size()) >= refuse_after) return false;
    sent.emplace_back(message.begin(), message.end());
    return true;
  }
  std::uint64_t buffered_amount() const override { return buffered.load(); }
  bool refused() const override { return refused_later.load(); }

  std::atomic<std::uint64_t> buffered{0};
  int refuse_after = -1;
  // Takes every message at once and refuses one afterwards (the channel closing).
  std::atomic<bool> refused_later{false};
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> sent;
};

TEST(LinkSendGate, SendsAtOnceWhenTheWindowHasRoomAndWaitsOtherwise) {
  FakeChannel channel;
  LinkSendGate gate;
  std::atomic<bool> usable{true};
  const auto is_usable = [&] { return usable.load(); };
  channel.buffered = 1'048'000;
  const std::vector<std::uint8_t> fits(572, 0);
  EXPECT_EQ(gate.send(channel, fits, is_usable, 10s), SendOutcome::sent);

  // 573 bytes wait until the buffered amount falls and the channel says so.
  const std::vector<std::uint8_t> waits(573, 0);
  auto pending = std::async(std::launch::async, [&] { return gate.send(channel, waits, is_usable, 60s); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  channel.buffered = 0;
  gate.wake();
  EXPECT_EQ(pending.get(), SendOutcome::sent);
  EXPECT_EQ(channel.sent.size(), 2u);
}

TEST(LinkSendGate, ACloseWhileWaitingAnswersAtOnceAndTheLimitEndsAWait) {
  FakeChannel channel;
  channel.buffered = kLinkSendWindow;
  LinkSendGate gate;
  std::atomic<bool> usable{true};
  const std::vector<std::uint8_t> payload(10, 0);
  auto pending = std::async(std::launch::async, [&] { return gate.send(channel, payload, [&] { return usable.load(); }, 600s); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  usable = false;
  gate.wake();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get(), SendOutcome::unavailable);

  EXPECT_EQ(gate.send(channel, payload, [] { return true; }, 50ms), SendOutcome::unavailable);
  EXPECT_TRUE(channel.sent.empty());
}

TEST(LinkSendGate, ARefusedMessageFailsTheChannelAndKeepsWhatWasWritten) {
  FakeChannel channel;
  channel.refuse_after = 1;
  LinkSendGate gate;
  const std::vector<std::uint8_t> payload(16'381, 0);
  EXPECT_EQ(gate.send(channel, payload, [] { return true; }, 1s), SendOutcome::channel_failed);
  EXPECT_EQ(channel.sent.size(), 1u);
}

// A message the channel queued and then refused as it closed is no sent
// payload: the send fails the channel instead of reporting success.
TEST(LinkSendGate, AMessageRefusedAfterItWasQueuedFailsTheChannel) {
  FakeChannel channel;
  LinkSendGate gate;
  const std::vector<std::uint8_t> payload(40'000, 0);
  EXPECT_EQ(gate.send(channel, payload, [] { return true; }, 1s), SendOutcome::sent);
  channel.refused_later = true;
  EXPECT_EQ(gate.send(channel, payload, [] { return true; }, 1s), SendOutcome::channel_failed);
}

TEST(LinkSendGate, TwoSendsNeverInterleaveTheirMessages) {
  FakeChannel channel;
  LinkSendGate gate;
  std::vector<std::uint8_t> a(3 * 16'384, 0xaa);
  std::vector<std::uint8_t> b(3 * 16'384, 0xbb);
  std::thread first([&] { EXPECT_EQ(gate.send(channel, a, [] { return true; }, 10s), SendOutcome::sent); });
  std::thread second([&] { EXPECT_EQ(gate.send(channel, b, [] { return true; }, 10s), SendOutcome::sent); });
  first.join();
  second.join();
  ASSERT_EQ(channel.sent.size(), 8u);
  // Each frame's four messages stand together: the byte after the prefix of a
  // first message decides the rest.
  for (std::size_t frame = 0; frame < 2; ++frame) {
    const auto mark = channel.sent[frame * 4][4];
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(channel.sent[frame * 4 + i][0], mark);
  }
}

} // namespace
} // namespace vorn::peerweave
