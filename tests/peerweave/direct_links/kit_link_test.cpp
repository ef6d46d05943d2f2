// Two devices' direct layers in one process, each with its own WebRTC kit
// factory, open links over the addresses of a veth pair in a network
// namespace the test made, exchange framed payloads and close; a page that
// stops reading one link holds none of the others.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <vorn/media_bindings/peer_connection_factory.h>

#include "../direct/direct_test_support.h"
#include "link_events.h"
#include "pausable_room.h"
#include "peerweave/direct_links/kit_link_peer.h"
#include "peerweave/direct_links/link_task.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Device {
  Device(std::string_view account, std::string device, std::string_view peer_account, std::string peer_device,
         int seed, int peer_seed)
      : layer({}), factory(media_bindings::NewStandardFactory()), peers(factory) {
    DirectConfigureRequest request{"main", std::string(account), device, Mode::fallback,
                                   {{std::string(peer_account), peer_device,
                                     core::to_lower_hex(key_from(peer_seed).public_key())}},
                                   {}};
    EXPECT_TRUE(layer.configure(request));
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = &peers;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, 'c');
    begin.events = inbox.sink();
  }

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  DirectLayerState layer;
  media_bindings::PeerConnectionFactoryPtr factory;
  KitLinkPeers peers;
  LinkEnvironment environment;
  BeginRequest begin;
  LinkInbox inbox;
};

std::vector<std::uint8_t> payload(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  bytes[0] = first;
  return bytes;
}

TEST(KitLink, TwoDevicesReachReadyExchangeFramesAndClose) {
  auto a = std::make_unique<Device>(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
  auto b = std::make_unique<Device>(kAccountB, "device-b", kAccountA, "device-a", 2, 1);

  auto offer = begin_direct_link(a->environment, a->begin);
  ASSERT_TRUE(offer) << offer.error();
  b->begin.offer = offer->description;
  auto answer = begin_direct_link(b->environment, b->begin);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(apply_direct_answer(a->environment, "main", offer->id, answer->description));

  // Each side's trickled batch goes to the other.
  if (auto batch = a->inbox.wait("candidates", 0, 10s)) {
    expect_carried(apply_direct_candidates(b->environment, "main", answer->id, batch_of(*batch)), *batch);
  }
  if (auto batch = b->inbox.wait("candidates", 0, 10s)) {
    expect_carried(apply_direct_candidates(a->environment, "main", offer->id, batch_of(*batch)), *batch);
  }
  auto ready_a = a->inbox.wait("ready");
  auto ready_b = b->inbox.wait("ready");
  ASSERT_TRUE(ready_a && ready_b);
  EXPECT_EQ((*ready_a)["localFingerprint"], (*ready_b)["remoteFingerprint"]);

  const std::vector<std::vector<std::uint8_t>> sends = {payload(1, 0), payload(16'381, 0), payload(262'218, 1)};
  for (const auto& bytes : sends) {
    auto sent = send_direct_payload(a->environment, "main", offer->id, bytes);
    ASSERT_TRUE(sent) << bytes.size() << " " << sent.error() << " links " << a->layer.link_count();
  }
  for (std::size_t i = 0; i < sends.size(); ++i) {
    auto packet = b->inbox.wait("packet", i);
    ASSERT_TRUE(packet) << i;
    EXPECT_EQ((*packet)["bytes"].get<std::vector<std::uint8_t>>(), sends[i]) << i;
  }
  ASSERT_TRUE(send_direct_payload(b->environment, "main", answer->id, sends[1]));
  auto back = a->inbox.wait("packet");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["bytes"].get<std::vector<std::uint8_t>>(), sends[1]);

  ASSERT_TRUE(close_direct_link(a->environment, "main", offer->id));
  EXPECT_TRUE(a->inbox.wait("closed"));
  EXPECT_TRUE(b->inbox.wait("closed"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a->inbox.count("closed"), 1u);
  EXPECT_EQ(b->inbox.count("closed"), 1u);
  EXPECT_EQ(a->layer.link_count() + b->layer.link_count(), 0u);
  std::this_thread::sleep_for(500ms);
}

// The kit hands every link its messages on threads the links share: a page
// that stopped reading one link holds that link's packets only.
TEST(KitLink, APageThatStoppedReadingOneLinkHoldsNoOtherLink) {
  auto a = std::make_unique<Device>(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
  auto b = std::make_unique<Device>(kAccountB, "device-b", kAccountA, "device-a", 2, 1);
  // B's page on the first link, which can stop reading.
  auto room = std::make_shared<vorn::testing::PausableRoom>();
  struct Pair {
    std::string a_id;
    std::string b_id;
    LinkInbox a_inbox;
    LinkInbox b_inbox;
  };
  const auto open = [&](Pair& pair, char session, bool lagging) {
    auto a_begin = a->begin;
    a_begin.session_id = std::string(64, session);
    a_begin.events = pair.a_inbox.sink();
    auto offer = begin_direct_link(a->environment, a_begin);
    ASSERT_TRUE(offer) << offer.error();
    auto b_begin = b->begin;
    b_begin.session_id = a_begin.session_id;
    b_begin.events = pair.b_inbox.sink();
    b_begin.offer = offer->description;
    if (lagging) {
      // The link holds the room: the devices, and their links, go after it.
      b_begin.when_room = [room](std::function<void()> ready) { room->when_room()(std::move(ready)); };
    }
    auto answer = begin_direct_link(b->environment, b_begin);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(apply_direct_answer(a->environment, "main", offer->id, answer->description));
    if (auto batch = pair.a_inbox.wait("candidates", 0, 10s)) {
      expect_carried(apply_direct_candidates(b->environment, "main", answer->id, batch_of(*batch)), *batch);
    }
    if (auto batch = pair.b_inbox.wait("candidates", 0, 10s)) {
      expect_carried(apply_direct_candidates(a->environment, "main", offer->id, batch_of(*batch)), *batch);
    }
    ASSERT_TRUE(pair.a_inbox.wait("ready") && pair.b_inbox.wait("ready"));
    pair.a_id = offer->id;
    pair.b_id = answer->id;
  };
  Pair lagging;
  Pair reading;
  open(lagging, 'd', true);
  ASSERT_FALSE(HasFatalFailure());
  open(reading, 'e', false);
  ASSERT_FALSE(HasFatalFailure());

  room->set_behind(true);
  constexpr std::size_t kPackets = 40;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto bytes = payload(1'000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(send_direct_payload(a->environment, "main", lagging.a_id, bytes));
    ASSERT_TRUE(send_direct_payload(a->environment, "main", reading.a_id, bytes));
  }
  // Every packet of the link whose page reads arrives, though the other's
  // page took one at most since it stopped.
  ASSERT_TRUE(reading.b_inbox.wait("packet", kPackets - 1));
  EXPECT_LE(lagging.b_inbox.count("packet"), 1u);

  // Caught up: the held packets follow, in order.
  room->set_behind(false);
  ASSERT_TRUE(lagging.b_inbox.wait("packet", kPackets - 1));
  for (std::size_t i = 0; i < kPackets; ++i) {
    auto packet = lagging.b_inbox.wait("packet", i);
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)["bytes"][0], i);
  }
  EXPECT_EQ(b->layer.link_count(), 2u);
  ASSERT_TRUE(close_direct_link(a->environment, "main", lagging.a_id));
  ASSERT_TRUE(close_direct_link(a->environment, "main", reading.a_id));
  EXPECT_TRUE(lagging.b_inbox.wait("closed"));
  EXPECT_TRUE(reading.b_inbox.wait("closed"));
  // The devices go before the inboxes their links write to.
  a.reset();
  b.reset();
}

} // namespace
} // namespace vorn::peerweave
