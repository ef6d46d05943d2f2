#pragma once

// What the kit's lanes share inside the call kit: the lane key provider, the
// transceiver lookup, H.264 first, frame cryptors, and the share lanes
// (screen, camera, the peer's share, screen sound).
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
[[nodiscard]] CallResult<BuiltLane> build_share_lane(const KitCallMediaOptions& options, mb::PeerConnection& pc,
                                                     mb::PeerConnectionFactory& factory,
                                                     const CallLaneRequest& request);

} // namespace vorn::peerweave::kit_detail
