// A data channel's sends against the kit's own verdict: a message queued by
// send() and then refused by the kit, because the channel closed before the
// kit's signaling thread reached it, is reported by wait_taken, by refused()
// and once to the observer, and nothing is queued after it; a message the
// kit took is reported taken. The test holds the signaling thread with a task
// of its own, so the order (send, close, hand-over) is certain.

#include <future>

#include <gtest/gtest.h>

#include "kit.h"
#include "peers.h"

namespace vorn::media_bindings::testing {
namespace {

Peer peer_on(const RtcRuntimePtr& runtime) {
  Peer peer;
  peer.factory = std::make_shared<PeerConnectionFactory>(runtime, FactoryOptions{kLoopbackOnlyIgnoreMask});
  auto created = peer.factory->CreatePeerConnection(RtcConfiguration{}, std::make_unique<RecordingObserver>(peer.events));
  EXPECT_TRUE(created.has_value());
  if (created) peer.pc = std::move(created).value();
  return peer;
}

bool opens(DataChannel& channel) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (channel.state() != DataChannelState::open && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return channel.state() == DataChannelState::open;
}

class RefusalLog : public DataChannelObserver {
 public:
  void on_message_refused() override {
    if (++refusals == 1) first.set_value();
  }
  std::atomic<int> refusals{0};
  std::promise<void> first;
};

TEST(DataChannelVerdict, AMessageTheKitRefusesAfterItWasQueuedIsReported) {
  auto runtime = RtcRuntime::create();
  Peer a = peer_on(runtime);
  Peer b = Peer::make();
  auto created = a.pc->create_data_channel("verdict", DataChannelInit{true, std::nullopt, ""});
  ASSERT_TRUE(created);
  DataChannelPtr channel = *created;
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  ASSERT_TRUE(opens(*channel));
  auto log = std::make_shared<RefusalLog>();
  auto first_refusal = log->first.get_future();
  channel->set_observer(log);
  const std::vector<std::uint8_t> message(1000, 0x5a);

  ASSERT_TRUE(channel->send(message, true));
  EXPECT_TRUE(channel->wait_taken(10s)) << "a message on an open channel";
  EXPECT_TRUE(channel->wait_taken(10s)) << "nothing queued since";
  EXPECT_FALSE(channel->refused());

  // The signaling thread waits until the message is queued behind it, then
  // closes the channel, so the kit meets the message on a closing channel.
  std::promise<void> queued;
  auto queued_future = queued.get_future();
  runtime->threads().signaling->PostTask([&] {
    queued_future.wait();
    channel->close();
  });
  ASSERT_TRUE(channel->send(message, true)) << "queued: the channel looked open";
  queued.set_value();
  EXPECT_FALSE(channel->wait_taken(10s)) << "the refusal was not reported";
  EXPECT_TRUE(channel->refused());
  ASSERT_EQ(first_refusal.wait_for(10s), std::future_status::ready) << "the observer was not told";
  EXPECT_FALSE(channel->send(message, true)) << "queued after a refusal";
  EXPECT_FALSE(channel->wait_taken(10s));
  EXPECT_TRUE(channel->refused());
  EXPECT_EQ(log->refusals.load(), 1);
  channel->set_observer(nullptr);
}

} // namespace
} // namespace vorn::media_bindings::testing
