#pragma once

// What a call media session needs of its WebRTC peer connection and of its
// one lane, behind two small interfaces: the kit's implementation builds real
// peer connections, tracks, frame cryptors and captures; tests script them.
//
// Thread-safety: every member may be called from any thread but the kit's
// own; `CallPeerEvents` callbacks arrive on the kit's signaling thread.

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vorn/media_bindings/media_track.h>
#include <vorn/media_bindings/types.h>
#include <vorn/media_bindings/video.h>

#include "peerweave/calls/call_media/call_checks.h"
#include "peerweave/calls/call_media/call_records.h"
#include "peerweave/calls/private_transport/transport.h"
#include "peerweave/direct/signals.h"
#include "voice/voice_records.h"

namespace vorn::peerweave {

// The identity every signal of a call is signed and verified over: the
// account, both devices, the lane digest (as the link's session id) and the
// route word, always "direct".
using CallLaneIdentity = LinkIdentity;

struct CallPeerEvents {
  std::function<void(media_bindings::IceGatheringState)> gathering;
  std::function<void(const media_bindings::IceCandidate&)> candidate;
};

class CallPeer {
 public:
  virtual ~CallPeer() = default;

  [[nodiscard]] virtual media_bindings::Pending<media_bindings::SessionDescription> create_offer(
      media_bindings::OfferOptions options) = 0;
  [[nodiscard]] virtual media_bindings::Pending<media_bindings::SessionDescription> create_answer() = 0;
  [[nodiscard]] virtual media_bindings::Pending<void> set_local_description(
      const media_bindings::SessionDescription& description) = 0;
  [[nodiscard]] virtual media_bindings::Pending<void> set_remote_description(
      const media_bindings::SessionDescription& description) = 0;
  [[nodiscard]] virtual media_bindings::Pending<void> add_ice_candidate(
      const media_bindings::IceCandidate& candidate) = 0;
  [[nodiscard]] virtual media_bindings::Pending<std::vector<media_bindings::StatsEntry>> stats() = 0;

  [[nodiscard]] virtual media_bindings::PeerConnectionState connection_state() const = 0;
  [[nodiscard]] virtual media_bindings::IceGatheringState ice_gathering_state() const = 0;
  [[nodiscard]] virtual CallResult<void> change_configuration(
      const media_bindings::RtcConfiguration& configuration) = 0;

  // Replaces the callbacks; the session installs them once it is registered.
  virtual void observe(CallPeerEvents events) = 0;
  virtual void close() = 0;

  // Isolated (private and hybrid) peer connections only.
  // Switches a hybrid connection's real networking; false when nothing was switched.
  [[nodiscard]] virtual bool set_ice_consent(bool /*consent*/) { return false; }
  // Connects to this connection's own loopback ICE listener on `port`; blocks.
  [[nodiscard]] virtual LoopbackDial loopback_dial(std::uint16_t /*port*/) { return nullptr; }
};

// The latest frame of a peer's share and the last request served, so that a
// poll that would deliver the same picture again gets nothing.
class FrameSampler {
 public:
  void store(std::shared_ptr<const media_bindings::I420Frame> frame);
  // The image for a request (16-byte header, pixels); empty when nothing new
  // is to be delivered or the frame is unusable.
  [[nodiscard]] std::vector<std::uint8_t> sample(std::uint32_t width, std::uint32_t height, bool rgba, bool refresh);
  [[nodiscard]] std::uint64_t frame_count();

 private:
  std::mutex mutex_;
  std::shared_ptr<const media_bindings::I420Frame> latest_;
  std::uint64_t count_ = 0;
  bool served_ = false;
  std::uint64_t served_count_ = 0;
  std::uint32_t served_width_ = 0;
  std::uint32_t served_height_ = 0;
  bool served_rgba_ = false;
  // The scaled picture of the last encoding, kept so that its memory is reused.
  std::mutex scratch_mutex_;
  media_bindings::I420Frame scratch_;  // guarded by scratch_mutex_
};

// The session's one lane (voice, a local share, or the peer's share), with
// its frame encryption; dropping it stops its playback, capture or camera.
class CallLane {
 public:
  virtual ~CallLane() = default;

  // Called while connected until it reports true: starts the media once
  // (playback, capture, camera); false while it cannot run yet.
  [[nodiscard]] virtual CallResult<bool> start_media() = 0;
  // Called each cycle once the media started: an error ends the call.
  [[nodiscard]] virtual CallResult<void> check_media() { return {}; }

  // Voice lanes only; false when the lane has no peer audio.
  [[nodiscard]] virtual bool set_muted(bool /*muted*/, bool /*deafened*/, std::uint32_t /*revision*/) {
    return false;
  }
  [[nodiscard]] virtual bool apply_audio_settings(const PeerAudioSettings& /*settings*/) { return false; }

  // Local shares only: the governor's level on the source and senders.
  [[nodiscard]] virtual CallResult<void> apply_share_level(ShareLevel /*level*/, const ShareBitrates& /*bitrates*/) {
    return call_media_unavailable();
  }
  // The peer's share only.
  [[nodiscard]] virtual std::shared_ptr<FrameSampler> frame_sampler() { return nullptr; }
  // The peer's screen share with sound: the received sound's track.
  [[nodiscard]] virtual std::optional<media_bindings::MediaTrack> screen_sound_track() { return std::nullopt; }
  // Voice lanes only: plays `track` through the call's audio as a stream of
  // the peer under `source_id`, for as long as the result is held; none when
  // the lane has no call audio.
  [[nodiscard]] virtual std::shared_ptr<void> play_stream(const std::string& /*source_id*/,
                                                          media_bindings::MediaTrack /*track*/) {
    return nullptr;
  }
};

// What a lane is built from.
struct CallLaneRequest {
  CallLaneIdentity identity;
  std::array<std::uint8_t, 32> session_key{};
  std::optional<VideoKind> share;
  std::optional<ScreenSource> source;  // a local share's settings
  PeerAudioSettings audio;
  bool private_route = false;
  bool answerer = false;
  // The peer's offer carries a screen-sound section.
  bool offer_screen_sound = false;
};

struct BuiltLane {
  std::unique_ptr<CallLane> lane;
  bool screen_sound = false;
  std::uint32_t configured_max_bitrate = 0;
};

// One source a call may share, as the source list answers it.
struct CallShareSource {
  std::string id;
  std::string kind;  // "screen", "window", "portal" or "camera"
  std::string title;
  bool audioSupported = false;  // a call's screen sound is chosen when the share starts
};

constexpr auto json_describe(const CallShareSource*) {
  using core::json_field;
  using S = CallShareSource;
  return core::json_record<S>("CallShareSource", core::UnknownFields::deny, json_field("id", &S::id),
                              json_field("kind", &S::kind), json_field("title", &S::title),
                              json_field("audioSupported", &S::audioSupported));
}

// Makes a call's peer connections and lanes.
class CallMediaKit {
 public:
  virtual ~CallMediaKit() = default;
  [[nodiscard]] virtual CallResult<std::shared_ptr<CallPeer>> create_peer(
      const media_bindings::RtcConfiguration& configuration) = 0;
  // A private call's isolated peer connection: ICE on loopback TCP only, or
  // (hybrid) loopback plus real networking while the consent is on. TCP
  // candidates on, renomination on.
  [[nodiscard]] virtual CallResult<std::shared_ptr<CallPeer>> create_private_peer(
      const media_bindings::RtcConfiguration& /*configuration*/, bool /*hybrid*/) {
    return core::unexpected(std::string(kPrivateCallMediaUnavailable));
  }
  [[nodiscard]] virtual CallResult<BuiltLane> build_lane(CallPeer& peer, const CallLaneRequest& request) = 0;
  // The screens and windows (never OBS), or the cameras, a call may share.
  // Blocks on the display server or the devices: the blocking pool's.
  [[nodiscard]] virtual CallResult<std::vector<CallShareSource>> list_share_sources(VideoKind /*kind*/) {
    return call_media_unavailable();
  }
};

} // namespace vorn::peerweave
