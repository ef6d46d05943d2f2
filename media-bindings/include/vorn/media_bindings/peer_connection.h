#pragma once

// One kit peer connection and its transceivers.
//
// Asynchronous operations (offer, answer, descriptions, candidates,
// statistics) answer a `Pending`: exactly one completion, which may be
// abandoned by dropping it. The other operations complete before they
// return. Candidates added while no remote description is set are queued and
// applied, in order, once one is; their completions wait for that.
//
// `PeerConnectionObserver` calls arrive on the kit's signaling thread, one at
// a time; they must not block on the peer connection's own pending
// operations. Everything else may be called from any thread but the kit's.
//
// Release order: the peer connection releases its kit object before its
// observer, factory and runtime; transceivers, tracks and channels handed
// out keep the runtime alive on their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/media_bindings/data_channel.h"
#include "vorn/media_bindings/media_track.h"
#include "vorn/core/expected.h"
#include "vorn/core/unique_fd.h"
#include "vorn/media_bindings/types.h"

namespace vorn::media_bindings {

class FrameCryptor;
enum class FrameCodec;

// One encoded frame on the kit's encoded-frame transformer hooks.
struct EncodedFrame {
  MediaKind kind = MediaKind::audio;
  std::span<const std::uint8_t> data;
  std::uint32_t rtp_timestamp = 0;
  // Video: the frame is a key frame, as its encoder (sending) or its RTP
  // headers (receiving) say.
  bool key_frame = false;
  // Received audio: the RTP header's audio level, in -dBov from 0 (loudest)
  // to 127 (silence), when the sender wrote one. It stays readable when the
  // payload is end-to-end encrypted.
  std::optional<std::uint8_t> audio_level;
};

// Sees every encoded frame of a sender (after its encoder, before the
// packetizer: the RTP payload descriptor is made from what it hands on) or
// of a receiver (assembled from RTP, before the decoder) on the kit's
// encoded-frame transformer hooks. Called on the kit's encoder or receive
// threads, one frame at a time per sender or receiver; it must not block.
class EncodedFrameHook {
 public:
  virtual ~EncodedFrameHook() = default;
  // True hands the frame on (to the packetizer, or the decoder), its data
  // replaced by `replacement` when that is not empty; false drops it.
  [[nodiscard]] virtual bool on_frame(const EncodedFrame& frame, std::vector<std::uint8_t>& replacement) = 0;
};

class RtpSender {
 public:
  struct Impl;
  explicit RtpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] RtpParameters parameters() const;
  // Only encodings' active, bitrate, frame rate, priority and scale, and the
  // degradation preference, change; the encodings' count and rids must stay.
  [[nodiscard]] BridgeResult<void> set_parameters(const RtpParameters& parameters);
  [[nodiscard]] std::optional<MediaTrack> track() const;
  [[nodiscard]] bool set_track(const std::optional<MediaTrack>& track);
  // Encrypts every frame this sender sends with `cryptor` (a sender's), on
  // the kit's frame encryptor hook; `video_codec` names a video sender's codec.
  void set_frame_cryptor(std::shared_ptr<FrameCryptor> cryptor, FrameCodec video_codec);
  // Hands every encoded frame of this sender to `hook` before the packetizer.
  void set_encoded_frame_hook(std::shared_ptr<EncodedFrameHook> hook);

  // The kit side, for the bindings' own sources (frame encryption hooks).
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class RtpTransceiver {
 public:
  struct Impl;
  explicit RtpTransceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] MediaKind kind() const;
  [[nodiscard]] std::optional<std::string> mid() const;
  [[nodiscard]] TransceiverDirection direction() const;
  [[nodiscard]] std::optional<TransceiverDirection> current_direction() const;
  [[nodiscard]] BridgeResult<void> set_direction(TransceiverDirection direction);
  [[nodiscard]] BridgeResult<void> set_codec_preferences(const std::vector<CodecCapability>& codecs);
  [[nodiscard]] RtpSender sender() const;
  // The receiving side's track (for a remote track: what the peer sends).
  [[nodiscard]] MediaTrack receiver_track() const;
  // Decrypts every frame the receiving side gets with `cryptor` (a
  // receiver's), on the kit's frame decryptor hook; frames it drops never
  // reach the decoder.
  void set_receiver_frame_cryptor(std::shared_ptr<FrameCryptor> cryptor, FrameCodec video_codec);
  // Hands every encoded frame the receiving side assembles to `hook` before
  // the decoder, as the peer sent it. Not with a frame cryptor on the same
  // receiver.
  void set_receiver_encoded_frame_hook(std::shared_ptr<EncodedFrameHook> hook);
  // Video: asks the peer for a key frame (a picture loss indication) on the
  // receiving side. False for audio or a receiver without a stream.
  bool request_key_frame();
  [[nodiscard]] BridgeResult<void> stop();

  // The kit side, for the bindings' own sources (frame encryption hooks).
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void on_signaling_change(SignalingState /*state*/) {}
  virtual void on_ice_gathering_change(IceGatheringState /*state*/) {}
  virtual void on_connection_change(PeerConnectionState /*state*/) {}
  virtual void on_ice_candidate(const IceCandidate& /*candidate*/) {}
  virtual void on_negotiation_needed() {}
  // A remote track arrived on a transceiver, with the stream ids it belongs to.
  virtual void on_track(RtpTransceiver /*transceiver*/, std::vector<std::string> /*stream_ids*/) {}
  // The peer opened a data channel.
  virtual void on_data_channel(DataChannelPtr /*channel*/) {}
  // A library a media feature of this connection needs could not be opened
  // (the H.264 decoder's: H.264 video then does not decode; SRTP's: no media
  // flows; an audio or video codec's): the loader's reason, for the call or
  // share to tell the user. Only libraries this connection's descriptions
  // need (SRTP's and Opus's for audio; SRTP's, VPX's and, for video it
  // decodes, the H.264 decoder's for video), at most once per library and
  // connection. Told when a description is applied and at each change of the
  // connection state, so a failure found while connecting comes before the
  // state it explains; one found later (a codec opened mid-call) comes after
  // the connection was already called connected.
  virtual void on_library_failure(const std::string& /*reason*/) {}
};

class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  // Closes the connection, then releases it.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  [[nodiscard]] Pending<SessionDescription> create_offer(OfferOptions options = {});
  [[nodiscard]] Pending<SessionDescription> create_answer();
  [[nodiscard]] Pending<void> set_local_description(const SessionDescription& description);
  // A description the kit cannot parse completes with syntax_error and
  // leaves the connection unchanged.
  [[nodiscard]] Pending<void> set_remote_description(const SessionDescription& description);
  [[nodiscard]] Pending<void> add_ice_candidate(const IceCandidate& candidate);
  [[nodiscard]] std::optional<SessionDescription> local_description() const;
  [[nodiscard]] std::optional<SessionDescription> remote_description() const;

  [[nodiscard]] RtcConfiguration configuration() const;
  // On an isolated peer connection this is `ChangeConfiguration`.
  [[nodiscard]] BridgeResult<void> set_configuration(const RtcConfiguration& configuration);

  // Applies a new configuration. Isolated: refuses servers a loopback-only
  // connection may not have and hosts a hybrid one may not look up
  // (invalid_parameter "Invalid ICE servers for the isolated peer connection",
  // nothing changed); a changed server list takes back the network consent
  // first; the creation's TCP candidate choice and renomination survive.
  [[nodiscard]] BridgeResult<void> ChangeConfiguration(const RtcConfiguration& configuration);
  // Hybrid only: switches real networking on or off. False without a consent
  // policy or once closed; true when the consent was handed over.
  [[nodiscard]] bool SetIceConsent(bool consent);
  // Isolated only: calls `callback` with the port, on the kit's network
  // thread and before returning true, only when a live IPv4 loopback ICE
  // listener of this factory owns the port; ports up to 9 are never dialled.
  [[nodiscard]] bool DialLoopbackIceListener(std::uint16_t port,
                                             const std::function<void(std::uint16_t)>& callback);

  [[nodiscard]] BridgeResult<RtpTransceiver> add_transceiver(MediaKind kind, const TransceiverInit& init);
  [[nodiscard]] BridgeResult<RtpTransceiver> add_transceiver(const MediaTrack& track, const TransceiverInit& init);
  [[nodiscard]] std::vector<RtpTransceiver> transceivers() const;

  [[nodiscard]] BridgeResult<DataChannelPtr> create_data_channel(const std::string& label,
                                                                 const DataChannelInit& init);

  // The report's outbound-rtp, remote-inbound-rtp, inbound-rtp, transport,
  // candidate-pair, local-candidate and remote-candidate objects.
  [[nodiscard]] Pending<std::vector<StatsEntry>> stats();

  [[nodiscard]] SignalingState signaling_state() const;
  [[nodiscard]] IceGatheringState ice_gathering_state() const;
  [[nodiscard]] PeerConnectionState connection_state() const;

  // Closes the connection; later operations fail with invalid_state. An
  // isolated connection first closes its factory's listener registry and
  // takes back the network consent.
  void Close();

  // The kit side, for the bindings' own sources and tests.
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// Connects to the isolated connection's loopback ICE listener on `port`
// (127.0.0.1, 250 ms connect time-out) and hands back the connected stream,
// which the kit accepts as an incoming ICE connection. Errors: "ICE listener
// is unavailable", "ICE listener dial did not complete", or the connect's
// own error text. Blocks: call it from a blocking-pool thread, never from an
// async task or a kit thread.
[[nodiscard]] core::Expected<core::UniqueFd, std::string> dial_loopback_ice_listener(PeerConnection& pc,
                                                                                    std::uint16_t port);

// The loader's reasons for the libraries the kit opens on first use (SRTP's,
// the codecs', the H.264 decoder's, XTEST's) found missing so far, in that
// order; empty while none is. Asking opens nothing. Any thread.
[[nodiscard]] std::vector<std::string> missing_kit_libraries();

} // namespace vorn::media_bindings
