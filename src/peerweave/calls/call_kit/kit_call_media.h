#pragma once

// The WebRTC kit's side of call media: one factory and peer connection per
// session (standard mode on a direct route; loopback-only or hybrid isolation
// on a private one), and the voice lane (the call's microphone as the
// track "microphone" of stream "voice", sendrecv, with one AES-GCM frame
// cryptor for its sender and one for its receiver, keyed from the lane key
// under the voice lane label). Once connected the peer's voice plays through
// the call's `PeerAudio`.
//
// Share sessions carry one H.264-first video lane under the share key: a
// local screen (the peer screen capture of `media/native_video`, sendonly,
// "screen"), a local camera (opened once the call's media starts, through
// the call camera of `media/native_camera`, sendonly, "camera"), or the
// peer's share (received into the lane's frame sampler). A local screen share
// asked for its sound (`capture_audio`) also sends the desktop's sound on a
// screen-sound lane ("screen-audio" of stream "screen", sendonly, 128 kbit/s)
// under that lane's own key provider; a received share whose offer carries
// one decrypts it, and the call's audio plays it as a stream of the peer
// (source "screen:<share id>", so the stream volumes apply).
//
// Thread-safety: any thread but the kit's; observer callbacks arrive on the
// kit's signaling thread and reach the session's callbacks under a lock.

#include <functional>
#include <memory>
#include <optional>

#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>
#include <vorn/media_bindings/media_track.h>
#include <vorn/media_bindings/peer_connection_factory.h>

#include "media/linux_camera/v4l2_io.h"
#include "media/native_video/seams.h"
#include "peerweave/calls/call_media/call_peer.h"
#include "voice/native_voice/peer_audio.h"

namespace vorn::peerweave {

// The sound a local screen share sends: a 48 kHz stereo source, and what
// keeps its capture running (released with the share).
struct CallScreenSound {
  std::shared_ptr<media_bindings::NativeAudioSource> source;
  std::shared_ptr<void> capture;
};

// The desktop's sound through the desktop-audio capture, pumped into a new
// source on `runtime`, or the capture's error text.
[[nodiscard]] CallResult<CallScreenSound> desktop_screen_sound(core::Runtime& runtime);

struct KitCallMediaOptions {
  media_bindings::FactoryOptions factory;
  // Where the call's audio thread plays and captures.
  std::function<PeerAudioThreadConfig()> audio_thread;
  // Stand-ins for a test: the microphone the voice lane sends, and what
  // plays the peer's voice track instead of the call's audio thread.
  std::shared_ptr<media_bindings::NativeAudioSource> microphone;
  std::function<void(media_bindings::MediaTrack remote)> play_remote;
  // Where a local screen share's sound comes from; none: the desktop's
  // (`desktop_screen_sound`). A share whose sound cannot start goes without.
  std::function<CallResult<CallScreenSound>()> screen_sound;

  // Where a camera share opens its camera (the runtime's blocking pool);
  // without one a camera share is refused.
  core::Runtime* runtime = nullptr;
  // Camera frame stamps and the camera's liveness; the steady clock when null.
  core::ClockPtr clock;
  // The cameras and screens shares capture; the system's when null.
  linux_camera::V4l2IoPtr cameras;
  native_video::CapturerFactory capturers;
};

class KitCallMediaKit final : public CallMediaKit {
 public:
  explicit KitCallMediaKit(KitCallMediaOptions options);

  [[nodiscard]] CallResult<std::shared_ptr<CallPeer>> create_peer(
      const media_bindings::RtcConfiguration& configuration) override;
  [[nodiscard]] CallResult<std::shared_ptr<CallPeer>> create_private_peer(
      const media_bindings::RtcConfiguration& configuration, bool hybrid) override;
  [[nodiscard]] CallResult<BuiltLane> build_lane(CallPeer& peer, const CallLaneRequest& request) override;
  [[nodiscard]] CallResult<std::vector<CallShareSource>> list_share_sources(VideoKind kind) override;

 private:
  KitCallMediaOptions options_;
};

} // namespace vorn::peerweave
