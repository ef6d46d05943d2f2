#pragma once

// The WebRTC kit's side of call media: one factory and peer connection per
// session (standard mode on a direct route; loopback-only or hybrid isolation
// on a private one), and the voice lane (the call's microphone as the
// track "microphone" of stream "voice", sendrecv, with one AES-GCM frame
// cryptor for its sender and one for its receiver, keyed from the lane key
// under the voice lane label). Once connected the peer's voice plays through
// the call's `PeerAudio`.
//
// Screen, camera and screen-sound lanes are not built here yet: a share
// request answers "Peerweave call media unavailable".
//
// Thread-safety: any thread but the kit's; observer callbacks arrive on the
// kit's signaling thread and reach the session's callbacks under a lock.

#include <functional>
#include <memory>
#include <optional>

#include <vorn/media_bindings/audio.h>
#include <vorn/media_bindings/media_track.h>
#include <vorn/media_bindings/peer_connection_factory.h>

#include "peerweave/calls/call_media/call_peer.h"
#include "voice/native_voice/peer_audio.h"

namespace vorn::peerweave {

struct KitCallMediaOptions {
  media_bindings::FactoryOptions factory;
  // Where the call's audio thread plays and captures.
  std::function<PeerAudioThreadConfig()> audio_thread;
  // Stand-ins for a test: the microphone the voice lane sends, and what
  // plays the peer's voice track instead of the call's audio thread.
  std::shared_ptr<media_bindings::NativeAudioSource> microphone;
  std::function<void(media_bindings::MediaTrack remote)> play_remote;
};

class KitCallMediaKit final : public CallMediaKit {
 public:
  explicit KitCallMediaKit(KitCallMediaOptions options) : options_(std::move(options)) {}

  [[nodiscard]] CallResult<std::shared_ptr<CallPeer>> create_peer(
      const media_bindings::RtcConfiguration& configuration) override;
  [[nodiscard]] CallResult<std::shared_ptr<CallPeer>> create_private_peer(
      const media_bindings::RtcConfiguration& configuration, bool hybrid) override;
  [[nodiscard]] CallResult<BuiltLane> build_lane(CallPeer& peer, const CallLaneRequest& request) override;

 private:
  KitCallMediaOptions options_;
};

} // namespace vorn::peerweave
