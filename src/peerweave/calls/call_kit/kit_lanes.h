#pragma once

// What the kit's lanes share inside the call kit: the kit peer connection
// with its factory, the lane key provider, the transceiver lookup, H.264
// first, frame cryptors, and the share lanes (screen, camera, the peer's
// share, screen sound).
//
// Thread-safety: as `kit_call_media.h`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <vorn/media_bindings/frame_cryptor.h>
#include <vorn/media_bindings/key_provider.h>
#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/calls/call_kit/kit_call_media.h"

namespace vorn::peerweave::kit_detail {

namespace mb = media_bindings;

// Hands the kit's observer calls to the session's callbacks once it installs them.
class ForwardingObserver final : public mb::PeerConnectionObserver {
 public:
  void set(CallPeerEvents events);
  void on_ice_gathering_change(mb::IceGatheringState state) override;
  void on_ice_candidate(const mb::IceCandidate& candidate) override;

 private:
  std::mutex mutex_;
  CallPeerEvents events_;  // guarded by mutex_
};

class KitCallPeer final : public CallPeer {
 public:
  KitCallPeer(mb::PeerConnectionFactoryPtr factory, mb::PeerConnectionPtr pc, ForwardingObserver* observer)
      : factory_(std::move(factory)), pc_(std::move(pc)), observer_(observer) {}
  ~KitCallPeer() override { pc_->Close(); }

  mb::Pending<mb::SessionDescription> create_offer(mb::OfferOptions options) override {
    return pc_->create_offer(options);
  }
  mb::Pending<mb::SessionDescription> create_answer() override { return pc_->create_answer(); }
  mb::Pending<void> set_local_description(const mb::SessionDescription& d) override {
    return pc_->set_local_description(d);
  }
  mb::Pending<void> set_remote_description(const mb::SessionDescription& d) override {
    return pc_->set_remote_description(d);
  }
  mb::Pending<void> add_ice_candidate(const mb::IceCandidate& c) override { return pc_->add_ice_candidate(c); }
  mb::Pending<std::vector<mb::StatsEntry>> stats() override { return pc_->stats(); }
  mb::PeerConnectionState connection_state() const override { return pc_->connection_state(); }
  mb::IceGatheringState ice_gathering_state() const override { return pc_->ice_gathering_state(); }
  CallResult<void> change_configuration(const mb::RtcConfiguration& configuration) override {
    if (!pc_->set_configuration(configuration)) return call_media_unavailable();
    return {};
  }
  void observe(CallPeerEvents events) override { observer_->set(std::move(events)); }
  void close() override { pc_->Close(); }

  [[nodiscard]] mb::PeerConnection& pc() { return *pc_; }
  [[nodiscard]] mb::PeerConnectionFactory& factory() { return *factory_; }

 private:
  mb::PeerConnectionFactoryPtr factory_;
  mb::PeerConnectionPtr pc_;
  ForwardingObserver* observer_;  // owned by the peer connection
};

[[nodiscard]] CallResult<std::shared_ptr<mb::KeyProvider>> lane_key_provider(std::string_view label,
                                                                            std::span<const std::uint8_t> key);
// The one transceiver whose receiver carries a track of the kind.
[[nodiscard]] CallResult<mb::RtpTransceiver> find_lane_transceiver(mb::PeerConnection& pc, mb::MediaKind kind);
// H.264 first in the transceiver's preferences; a refusal is dropped.
void prefer_h264(mb::RtpTransceiver& transceiver, const std::vector<mb::CodecCapability>& codecs);

// An AES-GCM cryptor at key index 0, enabled, on the transceiver's sender or receiver.
[[nodiscard]] CallResult<std::shared_ptr<mb::FrameCryptor>> attach_cryptor(
    mb::RtpTransceiver& transceiver, const std::shared_ptr<mb::KeyProvider>& provider, mb::CryptorDirection direction,
    const std::string& identity, mb::FrameCodec codec);

// A screen or camera lane: a local share (sending) or the peer's share (receiving).
[[nodiscard]] CallResult<BuiltLane> build_share_lane(const KitCallMediaOptions& options, KitCallPeer& peer,
                                                     const CallLaneRequest& request);

} // namespace vorn::peerweave::kit_detail
