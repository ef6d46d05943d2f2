#pragma once

// A direct link's peer connection and its one negotiated data channel, as
// the link task drives them: the WebRTC kit's in the host, a scripted one in
// tests. Asynchronous calls answer a `Pending` that the peer may fill late,
// with an error, or never.
//
// Thread-safety: every member may be called from any thread but the peer's
// own; `LinkPeerEvents` calls arrive on the peer's threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <vorn/media_bindings/data_channel.h>
#include <vorn/media_bindings/peer_connection.h>
#include <vorn/media_bindings/types.h>

#include "peerweave/direct/signals.h"
#include "peerweave/direct_links/link_send.h"

namespace vorn::peerweave {

// The link's channel: label and protocol, stream id 0, negotiated, reliable, ordered.
inline constexpr std::string_view kLinkChannelLabel = "vorn/peerweave/1";
inline constexpr int kLinkChannelId = 0;

class LinkPeer : public LinkChannel {
 public:
  template <typename T>
  using Pending = media_bindings::Pending<T>;

  // An offer for the data channel only (no ICE restart, no audio, no video).
  [[nodiscard]] virtual Pending<media_bindings::SessionDescription> create_offer() = 0;
  [[nodiscard]] virtual Pending<media_bindings::SessionDescription> create_answer() = 0;
  [[nodiscard]] virtual Pending<void> set_local_description(const media_bindings::SessionDescription& d) = 0;
  [[nodiscard]] virtual Pending<void> set_remote_description(const media_bindings::SessionDescription& d) = 0;
  [[nodiscard]] virtual Pending<void> add_ice_candidate(const media_bindings::IceCandidate& candidate) = 0;
  [[nodiscard]] virtual media_bindings::IceGatheringState gathering_state() const = 0;
  // Closes the data channel, then the peer connection. Blocks briefly.
  virtual void close() = 0;
};

class LinkPeerEvents {
 public:
  virtual ~LinkPeerEvents() = default;
  virtual void on_channel_state(media_bindings::DataChannelState state) = 0;
  virtual void on_message(std::span<const std::uint8_t> data, bool binary) = 0;
  virtual void on_buffered_amount_low() = 0;
  // The channel refused a message it had queued: what the link carries has a
  // hole from there on.
  virtual void on_message_refused() = 0;
  // The peer opened a channel of its own: never part of a link.
  virtual void on_peer_data_channel() = 0;
  virtual void on_connection_state(media_bindings::PeerConnectionState state) = 0;
  virtual void on_gathering_state(media_bindings::IceGatheringState state) = 0;
  virtual void on_local_candidate(const media_bindings::IceCandidate& candidate) = 0;
};

class LinkPeerFactory {
 public:
  virtual ~LinkPeerFactory() = default;
  // A peer connection with the link's channel; called with the direct layer's lock held.
  [[nodiscard]] virtual SignalResult<std::shared_ptr<LinkPeer>> create(
      const media_bindings::RtcConfiguration& configuration, std::shared_ptr<LinkPeerEvents> events) = 0;
};

} // namespace vorn::peerweave
