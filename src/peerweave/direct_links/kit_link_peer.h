#pragma once

// Direct links over the WebRTC kit: a peer connection from the given
// factory with the link's one negotiated data channel, its events forwarded
// to the link. The kit objects are released on a thread of the peers' own,
// never on one of the kit's threads (where a link's last reference may drop,
// and where a release would wait on the very thread it runs on). One thread
// releases them all, one after another: however many channels a remote peer
// opens, and however many links come and go, releasing starts no thread more.
// Letting go of the peers waits, for a bounded time, until every peer
// connection they made is released: a release still running when the
// process exits would run the kit's threads while its libraries are torn down.
//
// Thread-safety: any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>

#include <vorn/core/connection_workers.h>
#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/direct_links/link_peer.h"

namespace vorn::peerweave {

// Kit objects not yet released: each link peer from its creation until the
// end of its release, and each refused data channel until it is let go.
class KitObjectsLive {
 public:
  void add();
  void done();
  // True once none is left; false when `limit` ran out first.
  bool wait_none(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t live_ = 0;  // guarded by mutex_
};

class KitLinkPeers final : public LinkPeerFactory {
 public:
  explicit KitLinkPeers(media_bindings::PeerConnectionFactoryPtr factory) : factory_(std::move(factory)) {}
  ~KitLinkPeers() override;
  KitLinkPeers(const KitLinkPeers&) = delete;
  KitLinkPeers& operator=(const KitLinkPeers&) = delete;
  [[nodiscard]] SignalResult<std::shared_ptr<LinkPeer>> create(
      const media_bindings::RtcConfiguration& configuration, std::shared_ptr<LinkPeerEvents> events) override;
  // True once every peer and refused channel made so far is released; false
  // when `limit` ran out first.
  [[nodiscard]] bool wait_released(std::chrono::steady_clock::duration limit) { return live_->wait_none(limit); }

 private:
  media_bindings::PeerConnectionFactoryPtr factory_;
  std::shared_ptr<KitObjectsLive> live_ = std::make_shared<KitObjectsLive>();
  // Its queue never fills: the kit's own threads hand it releases, and one of
  // them waiting for room would wait on a release that needs it. What waits
  // there is what the kit has already made, one entry each.
  std::shared_ptr<core::ConnectionWorkers> releaser_ =
      std::make_shared<core::ConnectionWorkers>("vorn-link-free", 1, std::numeric_limits<std::size_t>::max());
};

} // namespace vorn::peerweave
