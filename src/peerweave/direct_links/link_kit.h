#pragma once

// The process's one WebRTC peer-connection factory for direct links, made on
// the first link and kept for the run. The application owns it as managed
// state and releases it at exit, after every link is closed: each link's peer
// holds the factory too, so the kit's threads stop only once the last peer
// connection is gone.
//
// Thread-safety: any thread but the kit's. `create` runs under the direct
// layer's lock and takes the kit's own lock after it.

#include <memory>
#include <mutex>

#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/direct_links/link_peer.h"

namespace vorn::peerweave {

class DirectLinkKit final : public LinkPeerFactory {
 public:
  // Links carry data channels only: their packets are read without arrival times.
  explicit DirectLinkKit(media_bindings::FactoryOptions options = {}) : options_(options) {
    options_.arrival_times = false;
  }
  ~DirectLinkKit() override;
  DirectLinkKit(const DirectLinkKit&) = delete;
  DirectLinkKit& operator=(const DirectLinkKit&) = delete;

  // A peer connection with the link's channel; the factory is made on first use.
  [[nodiscard]] SignalResult<std::shared_ptr<LinkPeer>> create(
      const media_bindings::RtcConfiguration& configuration, std::shared_ptr<LinkPeerEvents> events) override;

  // Lets go of the factory (links still open keep it alive); a later link makes a new one.
  void release();
  [[nodiscard]] bool holds_factory();

 private:
  media_bindings::FactoryOptions options_;
  std::mutex mutex_;
  std::shared_ptr<LinkPeerFactory> peers_;  // guarded by mutex_
};

} // namespace vorn::peerweave
