#pragma once

// Direct links over the WebRTC kit: a peer connection from the given
// factory with the link's one negotiated data channel, its events forwarded
// to the link. The kit objects are released on a thread of their own, never
// on one of the kit's threads (where a link's last reference may drop).
//
// Thread-safety: any thread.

#include <memory>

#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/direct_links/link_peer.h"

namespace vorn::peerweave {

class KitLinkPeers final : public LinkPeerFactory {
 public:
  explicit KitLinkPeers(media_bindings::PeerConnectionFactoryPtr factory) : factory_(std::move(factory)) {}
  [[nodiscard]] SignalResult<std::shared_ptr<LinkPeer>> create(
      const media_bindings::RtcConfiguration& configuration, std::shared_ptr<LinkPeerEvents> events) override;

 private:
  media_bindings::PeerConnectionFactoryPtr factory_;
};

} // namespace vorn::peerweave
