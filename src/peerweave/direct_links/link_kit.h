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

// The SCTP receive window of a link's channel. The kit's sender walks every
// chunk in flight on each acknowledgement, so its cost per byte grows with
// what is in flight: with the kit's 5 MiB window, a receiver the machine runs
// late lets megabytes pile up and the sender's network thread saturates at a
// third of the link's rate (or, with the system's small socket buffers, the
// pile-up is cut by loss). 256 KiB carries 32 MiB/s up to 8 ms of round trip
// and 5 MiB/s at 50 ms.
inline constexpr std::size_t kLinkSctpReceiveWindow = 256 * 1024;

class DirectLinkKit final : public LinkPeerFactory {
 public:
  // Links carry data channels only: their packets are read without arrival
  // times, and each end's SCTP window keeps the other's sender light.
  explicit DirectLinkKit(media_bindings::FactoryOptions options = {}) : options_(options) {
    options_.arrival_times = false;
    if (options_.sctp_receive_window == 0) options_.sctp_receive_window = kLinkSctpReceiveWindow;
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
