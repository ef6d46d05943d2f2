// A real remote kit peer on loopback against our link peers: however many
// data channels the remote opens (and closes, so that their stream ids come
// back), and however many link peers we make and drop, releasing them starts
// no more threads, and every kit object is released.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/direct_links/kit_link_peer.h"
#include "peers.h"
#include "thread_starts.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;
using mb::testing::Peer;

constexpr auto kWait = 20s;

// What the kit told our link peer.
class SeenEvents final : public LinkPeerEvents {
 public:
  void on_channel_state(mb::DataChannelState) override {}
  void on_message(std::span<const std::uint8_t>, bool) override {}
  void on_buffered_amount_low() override {}
  void on_message_refused() override {}
  void on_peer_data_channel() override {
    update([&] { ++peer_channels_; });
  }
  void on_connection_state(mb::PeerConnectionState state) override {
    update([&] { state_ = state; });
  }
  void on_gathering_state(mb::IceGatheringState) override {}
  void on_local_candidate(const mb::IceCandidate& candidate) override {
    update([&] { candidates_.push_back(candidate); });
  }

  bool wait_peer_channels(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return peer_channels_ >= count; });
  }
  bool connected() {
    std::lock_guard lock(mutex_);
    return state_ == mb::PeerConnectionState::connected;
  }
  std::vector<mb::IceCandidate> fresh_candidates() {
    std::lock_guard lock(mutex_);
    std::vector<mb::IceCandidate> fresh(candidates_.begin() + static_cast<std::ptrdiff_t>(handed_),
                                        candidates_.end());
    handed_ = candidates_.size();
    return fresh;
  }

 private:
  template <typename F>
  void update(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t peer_channels_ = 0;
  std::size_t handed_ = 0;
  mb::PeerConnectionState state_ = mb::PeerConnectionState::new_;
  std::vector<mb::IceCandidate> candidates_;
};

// The remote's own channel, until it is closed.
class ChannelClosed final : public mb::DataChannelObserver {
 public:
  void on_state_change(mb::DataChannelState state) override {
    {
      std::lock_guard lock(mutex_);
      closed_ = state == mb::DataChannelState::closed;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

mb::PeerConnectionFactoryPtr loopback_factory() {
  return mb::NewStandardFactory(mb::FactoryOptions{mb::kLoopbackOnlyIgnoreMask});
}

// Our link peer offers, the remote answers; candidates both ways until both are connected.
::testing::AssertionResult connect(LinkPeer& ours, SeenEvents& seen, Peer& remote) {
  auto offer = mb::testing::await(ours.create_offer());
  if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().message();
  if (auto r = mb::testing::succeeded(ours.set_local_description(*offer)); !r) return r;
  if (auto r = mb::testing::succeeded(remote.pc->set_remote_description(*offer)); !r) return r;
  auto answer = mb::testing::await(remote.pc->create_answer());
  if (!answer) return ::testing::AssertionFailure() << "answer: " << answer.error().message();
  if (auto r = mb::testing::succeeded(remote.pc->set_local_description(*answer)); !r) return r;
  if (auto r = mb::testing::succeeded(ours.set_remote_description(*answer)); !r) return r;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!(seen.connected() && remote.connected())) {
    if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "not connected";
    for (const auto& candidate : seen.fresh_candidates()) {
      if (auto r = mb::testing::succeeded(remote.pc->add_ice_candidate(candidate)); !r) return r;
    }
    std::vector<mb::IceCandidate> theirs;
    {
      std::lock_guard lock(remote.events->mutex);
      theirs.assign(remote.events->candidates.begin() + static_cast<std::ptrdiff_t>(remote.candidates_sent),
                    remote.events->candidates.end());
      remote.candidates_sent = remote.events->candidates.size();
    }
    for (const auto& candidate : theirs) {
      if (auto r = mb::testing::succeeded(ours.add_ice_candidate(candidate)); !r) return r;
    }
    (void)remote.events->wait(10ms, [](mb::testing::PeerEvents&) { return false; });
  }
  return ::testing::AssertionSuccess();
}

// Threads the process started while a remote opened and closed `opens`
// channels on one link, `burst` at a time (all open before any closes), and
// the link went.
std::size_t threads_for_remote_opens(std::size_t opens, std::size_t burst) {
  const std::size_t before = vorn::testing::process_thread_starts();
  {
    KitLinkPeers peers(loopback_factory());
    auto remote = Peer::make();
    EXPECT_TRUE(remote.pc);
    if (!remote.pc) return 0;
    // The remote holds the link's channel too, as a link's peer does: its own
    // channels take other stream ids.
    mb::DataChannelInit link_init;
    link_init.negotiated_id = kLinkChannelId;
    EXPECT_TRUE(remote.pc->create_data_channel(std::string(kLinkChannelLabel), link_init));
    auto seen = std::make_shared<SeenEvents>();
    auto ours = peers.create(mb::RtcConfiguration{}, seen);
    EXPECT_TRUE(ours);
    if (!ours) return 0;
    EXPECT_TRUE(connect(**ours, *seen, remote));
    for (std::size_t done = 0; done < opens && !::testing::Test::HasFailure();) {
      std::vector<std::pair<mb::DataChannelPtr, std::shared_ptr<ChannelClosed>>> batch;
      for (std::size_t i = 0; i < burst && done + batch.size() < opens; ++i) {
        auto channel = remote.pc->create_data_channel("extra", mb::DataChannelInit{});
        EXPECT_TRUE(channel) << done + i;
        if (!channel) return 0;
        auto closed = std::make_shared<ChannelClosed>();
        (*channel)->set_observer(closed);
        batch.emplace_back(std::move(*channel), std::move(closed));
      }
      done += batch.size();
      EXPECT_TRUE(seen->wait_peer_channels(done)) << done;
      for (auto& [channel, closed] : batch) channel->close();
      for (auto& [channel, closed] : batch) EXPECT_TRUE(closed->wait()) << done;
    }
    (*ours)->close();
    ours->reset();
    EXPECT_TRUE(peers.wait_released(kWait)) << opens << " opens";
    remote.pc.reset();
  }
  return vorn::testing::process_thread_starts() - before;
}

// Threads the process started while `links` link peers were made, offered
// (their ports gathered) and dropped.
std::size_t threads_for_links(std::size_t links) {
  const std::size_t before = vorn::testing::process_thread_starts();
  {
    KitLinkPeers peers(loopback_factory());
    for (std::size_t i = 0; i < links; ++i) {
      auto ours = peers.create(mb::RtcConfiguration{}, std::make_shared<SeenEvents>());
      EXPECT_TRUE(ours) << i;
      if (!ours) break;
      auto offer = mb::testing::await((*ours)->create_offer());
      EXPECT_TRUE(offer && mb::testing::succeeded((*ours)->set_local_description(*offer))) << i;
    }
    EXPECT_TRUE(peers.wait_released(kWait)) << links << " links";
  }
  return vorn::testing::process_thread_starts() - before;
}

// The same, for bare kit connections with the link's channel, made and
// released on this thread: the threads the kit starts itself for each.
std::size_t threads_for_kit_connections(std::size_t connections) {
  const std::size_t before = vorn::testing::process_thread_starts();
  {
    auto factory = loopback_factory();
    for (std::size_t i = 0; i < connections; ++i) {
      auto events = std::make_shared<mb::testing::PeerEvents>();
      auto pc = factory->CreatePeerConnection(mb::RtcConfiguration{},
                                              std::make_unique<mb::testing::RecordingObserver>(events));
      EXPECT_TRUE(pc) << i;
      if (!pc) break;
      mb::DataChannelInit init;
      init.negotiated_id = kLinkChannelId;
      auto channel = (*pc)->create_data_channel(std::string(kLinkChannelLabel), init);
      EXPECT_TRUE(channel) << i;
      auto offer = mb::testing::await((*pc)->create_offer(mb::OfferOptions{}));
      EXPECT_TRUE(offer && mb::testing::succeeded((*pc)->set_local_description(*offer))) << i;
      if (channel) channel->reset();
      pc->reset();
    }
  }
  return vorn::testing::process_thread_starts() - before;
}

// The kit starts a few threads of its own for a factory and a connection;
// more than that would be threads that grow with the remote's opens.
constexpr std::size_t kKitThreadSlack = 4;

TEST(KitLinkRelease, ChannelsARemoteOpensInALoopStartNoThreadEach) {
  const std::size_t at_200 = threads_for_remote_opens(200, 1);
  ASSERT_FALSE(HasFailure());
  // Ten times over one at a time, and in bursts that the kit hands over
  // faster than they are released (a releaser that made the kit's thread
  // wait would stop here).
  const struct {
    std::size_t opens;
    std::size_t burst;
  } cases[] = {{2'000, 1}, {2'000, 250}};
  std::vector<std::size_t> started;
  for (const auto& c : cases) {
    started.push_back(threads_for_remote_opens(c.opens, c.burst));
    ASSERT_FALSE(HasFailure()) << c.opens << " by " << c.burst;
  }
  EXPECT_LT(at_200, 200u);
  for (std::size_t i = 0; i < started.size(); ++i) {
    EXPECT_LE(started[i], at_200 + kKitThreadSlack)
        << cases[i].opens << " by " << cases[i].burst << "; 200 opens: " << at_200;
  }
}

TEST(KitLinkRelease, LinksMadeAndDroppedStartNoThreadEach) {
  // What the links start beyond the kit's own threads for as many connections.
  const auto beyond_kit = [](std::size_t links) {
    const std::size_t ours = threads_for_links(links);
    const std::size_t kit = threads_for_kit_connections(links);
    return ours > kit ? ours - kit : 0;
  };
  const std::size_t at_10 = beyond_kit(10);
  ASSERT_FALSE(HasFailure());
  const std::size_t at_100 = beyond_kit(100);
  ASSERT_FALSE(HasFailure());
  EXPECT_LE(at_100, at_10 + kKitThreadSlack) << "10 links: " << at_10 << " threads beyond the kit's";
}

} // namespace
} // namespace vorn::peerweave
