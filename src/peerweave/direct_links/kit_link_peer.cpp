#include "peerweave/direct_links/kit_link_peer.h"

#include "peerweave/direct_links/link_frame.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

using namespace std::chrono_literals;

// A link whose owner never lets go must not hold the process's exit for long.
constexpr auto kReleaseWait = 10s;

// Kit objects on their way out, released in this order (channel, then
// connection, then factory) when the last hold on them goes, and counted
// done after.
struct KitRelease {
  mb::DataChannelPtr channel;
  bool detach_observer = false;
  mb::PeerConnectionPtr pc;
  mb::PeerConnectionFactoryPtr factory;
  std::shared_ptr<KitObjectsLive> live;

  KitRelease() = default;
  KitRelease(const KitRelease&) = delete;
  KitRelease& operator=(const KitRelease&) = delete;
  ~KitRelease() {
    if (channel && detach_observer) channel->set_observer(nullptr);
    channel.reset();
    pc.reset();
    factory.reset();
    if (live) live->done();
  }
};

// Hands `release` to the releasing thread. The job holds the releaser too, so
// its last hold goes on its own thread or once nothing is left to release.
// When no thread can run it, it is released here.
void release_elsewhere(const std::shared_ptr<core::ConnectionWorkers>& releaser, std::shared_ptr<KitRelease> release) {
  (void)releaser->submit([release = std::move(release), releaser]() mutable { release.reset(); });
}

class ConnectionEvents final : public mb::PeerConnectionObserver {
 public:
  ConnectionEvents(std::shared_ptr<LinkPeerEvents> events, std::shared_ptr<KitObjectsLive> live,
                   std::shared_ptr<core::ConnectionWorkers> releaser)
      : events_(std::move(events)), live_(std::move(live)), releaser_(std::move(releaser)) {}
  void on_ice_gathering_change(mb::IceGatheringState state) override { events_->on_gathering_state(state); }
  void on_connection_change(mb::PeerConnectionState state) override { events_->on_connection_state(state); }
  void on_ice_candidate(const mb::IceCandidate& candidate) override { events_->on_local_candidate(candidate); }
  void on_data_channel(mb::DataChannelPtr channel) override {
    // Released off this thread with nothing attached.
    live_->add();
    auto release = std::make_shared<KitRelease>();
    release->channel = std::move(channel);
    release->live = live_;
    release_elsewhere(releaser_, std::move(release));
    events_->on_peer_data_channel();
  }

 private:
  std::shared_ptr<LinkPeerEvents> events_;
  std::shared_ptr<KitObjectsLive> live_;
  std::shared_ptr<core::ConnectionWorkers> releaser_;
};

class ChannelEvents final : public mb::DataChannelObserver {
 public:
  explicit ChannelEvents(std::shared_ptr<LinkPeerEvents> events) : events_(std::move(events)) {}
  void on_state_change(mb::DataChannelState state) override { events_->on_channel_state(state); }
  void on_message(std::span<const std::uint8_t> data, bool binary) override { events_->on_message(data, binary); }
  void on_buffered_amount_low() override { events_->on_buffered_amount_low(); }
  void on_message_refused() override { events_->on_message_refused(); }

 private:
  std::shared_ptr<LinkPeerEvents> events_;
};

class KitLinkPeer final : public LinkPeer {
 public:
  // `live` has counted this peer already.
  KitLinkPeer(mb::PeerConnectionFactoryPtr factory, mb::PeerConnectionPtr pc, mb::DataChannelPtr channel,
              std::shared_ptr<KitObjectsLive> live, std::shared_ptr<core::ConnectionWorkers> releaser)
      : factory_(std::move(factory)),
        pc_(std::move(pc)),
        channel_(std::move(channel)),
        live_(std::move(live)),
        releaser_(std::move(releaser)) {}
  ~KitLinkPeer() override {
    // Away from the kit's threads.
    auto release = std::make_shared<KitRelease>();
    release->channel = std::move(channel_);
    release->detach_observer = true;
    release->pc = std::move(pc_);
    release->factory = std::move(factory_);
    release->live = std::move(live_);
    release_elsewhere(releaser_, std::move(release));
  }

  Pending<mb::SessionDescription> create_offer() override { return pc_->create_offer(mb::OfferOptions{}); }
  Pending<mb::SessionDescription> create_answer() override { return pc_->create_answer(); }
  Pending<void> set_local_description(const mb::SessionDescription& d) override {
    return pc_->set_local_description(d);
  }
  Pending<void> set_remote_description(const mb::SessionDescription& d) override {
    return pc_->set_remote_description(d);
  }
  Pending<void> add_ice_candidate(const mb::IceCandidate& candidate) override {
    return pc_->add_ice_candidate(candidate);
  }
  mb::IceGatheringState gathering_state() const override { return pc_->ice_gathering_state(); }
  void close() override {
    channel_->close();
    pc_->Close();
  }
  bool send(std::span<const std::uint8_t> message) override { return channel_->send(message, true); }
  bool refused() const override { return channel_->refused(); }
  std::uint64_t buffered_amount() const override { return channel_->buffered_amount(); }

 private:
  mb::PeerConnectionFactoryPtr factory_;
  mb::PeerConnectionPtr pc_;
  mb::DataChannelPtr channel_;
  std::shared_ptr<KitObjectsLive> live_;
  std::shared_ptr<core::ConnectionWorkers> releaser_;
};

} // namespace

void KitObjectsLive::add() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void KitObjectsLive::done() {
  {
    std::lock_guard lock(mutex_);
    --live_;
  }
  none_.notify_all();
}

bool KitObjectsLive::wait_none(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return none_.wait_for(lock, limit, [this] { return live_ == 0; });
}

KitLinkPeers::~KitLinkPeers() { (void)live_->wait_none(kReleaseWait); }

SignalResult<std::shared_ptr<LinkPeer>> KitLinkPeers::create(const mb::RtcConfiguration& configuration,
                                                             std::shared_ptr<LinkPeerEvents> events) {
  auto pc = factory_->CreatePeerConnection(configuration, std::make_unique<ConnectionEvents>(events, live_, releaser_));
  if (!pc) return direct_unavailable();
  mb::DataChannelInit init;
  init.ordered = true;
  init.negotiated_id = kLinkChannelId;
  init.protocol = std::string(kLinkChannelLabel);
  auto channel = (*pc)->create_data_channel(std::string(kLinkChannelLabel), init);
  if (!channel) {
    (*pc)->Close();
    return direct_unavailable();
  }
  // A waiting send fits once half the window is free: no payload is larger.
  (*channel)->set_buffered_amount_low_threshold(kLinkSendWindow / 2);
  (*channel)->set_observer(std::make_shared<ChannelEvents>(std::move(events)));
  live_->add();
  return std::shared_ptr<LinkPeer>(
      std::make_shared<KitLinkPeer>(factory_, std::move(*pc), std::move(*channel), live_, releaser_));
}

} // namespace vorn::peerweave
