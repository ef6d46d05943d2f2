#pragma once

// Private to the bindings: the kit's headers and the inner state of the public
// handles. Only sources compiled with the kit's defines include this.

#include <memory>
#include <mutex>
#include <string>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_error.h"
#include "api/rtp_transceiver_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/thread.h"

#include "isolated_ice.h"

#include "vorn/media_bindings/audio.h"
#include "vorn/media_bindings/data_channel.h"
#include "vorn/media_bindings/media_track.h"
#include "vorn/media_bindings/peer_connection.h"
#include "vorn/media_bindings/rtc_runtime.h"
#include "vorn/media_bindings/types.h"
#include "vorn/media_bindings/video.h"

#include "lean_udp_socket.h"

namespace vorn::media_bindings {

struct RtcRuntime::Threads {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  // The network thread's sockets for standard factories, with and without
  // arrival times (FactoryOptions::arrival_times).
  std::unique_ptr<LeanUdpSocketFactory> sockets;
  std::unique_ptr<LeanUdpSocketFactory> untimed_sockets;
};

// Members in release order from the bottom up: the kit object goes first,
// the runtime whose threads it needs last.
struct MediaTrack::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
};

struct RtpSender::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
};

struct RtpTransceiver::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;
};

[[nodiscard]] BridgeException to_bridge(const webrtc::RTCError& error);
[[nodiscard]] webrtc::SdpType to_kit(SdpType type);
[[nodiscard]] SdpType from_kit(webrtc::SdpType type);
[[nodiscard]] webrtc::PeerConnectionInterface::RTCConfiguration to_kit(const RtcConfiguration& configuration);
[[nodiscard]] RtcConfiguration from_kit(const webrtc::PeerConnectionInterface::RTCConfiguration& configuration);
[[nodiscard]] MediaTrack wrap_track(const RtcRuntimePtr& runtime,
                                    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
[[nodiscard]] RtpTransceiver wrap_transceiver(const RtcRuntimePtr& runtime,
                                              rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);
[[nodiscard]] DataChannelPtr wrap_data_channel(const RtcRuntimePtr& runtime,
                                               rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
[[nodiscard]] std::unique_ptr<webrtc::SessionDescriptionInterface> parse_kit_description(
    SdpType type, const std::string& sdp, BridgeException* error);

// The kit-side objects of sources, for track creation.
[[nodiscard]] webrtc::AudioSourceInterface* kit_audio_source(const NativeAudioSource& source);
[[nodiscard]] webrtc::VideoTrackSourceInterface* kit_video_source(const NativeVideoSource& source);

// Hands every receiver its frame decryptor again (frame_crypto_hooks.cpp).
// Called once a description is applied: the kit's video receivers lose a
// decryptor set before the description gave them their stream.
void reapply_frame_decryptors(webrtc::PeerConnectionInterface& pc);

// Builds the peer connection wrapper (peer_connection.cpp).
[[nodiscard]] BridgeResult<PeerConnectionPtr> make_peer_connection(
    RtcRuntimePtr runtime, rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer);

// What an isolated factory hands each of its peer connections.
struct IsolationParts {
  LoopbackIceListenersPtr listeners;
  ConsentFencedIcePolicyPtr policy;
  bool options_flag = false;  // a TCP candidate choice or renomination was asked for
  bool decodes_video = true;  // the factory decodes received video (FactoryOptions::decode_video)
};

// The kit side of a peer connection, for the bindings' own tests.
[[nodiscard]] ConsentFencedIcePolicyPtr isolation_policy(const PeerConnection& pc);
[[nodiscard]] webrtc::PeerConnectionInterface::RTCConfiguration kit_configuration(const PeerConnection& pc);

// Builds and initialises the wrapper over an already converted configuration.
[[nodiscard]] BridgeResult<PeerConnectionPtr> make_isolated_peer_connection(
    RtcRuntimePtr runtime, rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
    std::unique_ptr<PeerConnectionObserver> observer, IsolationParts isolation);

} // namespace vorn::media_bindings
