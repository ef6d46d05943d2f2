#include "peerweave/direct_links/link_kit.h"

#include <thread>
#include <utility>

#include "peerweave/direct_links/kit_link_peer.h"

namespace vorn::peerweave {

DirectLinkKit::~DirectLinkKit() { release(); }

SignalResult<std::shared_ptr<LinkPeer>> DirectLinkKit::create(const media_bindings::RtcConfiguration& configuration,
                                                              std::shared_ptr<LinkPeerEvents> events) {
  std::shared_ptr<LinkPeerFactory> peers;
  {
    std::lock_guard lock(mutex_);
    if (!peers_) {
      auto factory = media_bindings::NewStandardFactory(options_);
      if (!factory) return direct_unavailable();
      peers_ = std::make_shared<KitLinkPeers>(std::move(factory));
    }
    peers = peers_;
  }
  return peers->create(configuration, std::move(events));
}

void DirectLinkKit::release() {
  std::shared_ptr<LinkPeerFactory> peers;
  {
    std::lock_guard lock(mutex_);
    peers = std::move(peers_);
  }
  // The factory joins its threads when the last reference goes; never on one of them.
  if (peers) std::thread([peers = std::move(peers)]() mutable { peers.reset(); }).join();
}

bool DirectLinkKit::holds_factory() {
  std::lock_guard lock(mutex_);
  return peers_ != nullptr;
}

} // namespace vorn::peerweave
