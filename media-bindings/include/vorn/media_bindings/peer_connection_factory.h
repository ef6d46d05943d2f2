#pragma once

// The bindings' peer-connection factory in standard mode: the kit's own
// network, sockets and name lookups; Opus as the audio codec; the kit's VP8,
// VP9 and H.264 software codecs; our audio device module, which does no device
// I/O and pulls the kit's playout mix every 10 ms so remote audio tracks
// deliver to their sinks.
//
// Thread-safety: any thread but the kit's. A factory, and everything made on
// it, keeps its runtime alive; release order is handled inside.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/media_bindings/audio.h"
#include "vorn/media_bindings/peer_connection.h"
#include "vorn/media_bindings/rtc_runtime.h"
#include "vorn/media_bindings/types.h"
#include "vorn/media_bindings/video.h"

namespace vorn::media_bindings {

// Adapter types, in the kit's bit numbering, for the network ignore mask.
inline constexpr int kAdapterEthernet = 1 << 0;
inline constexpr int kAdapterWifi = 1 << 1;
inline constexpr int kAdapterCellular = 1 << 2;
inline constexpr int kAdapterVpn = 1 << 3;
inline constexpr int kAdapterLoopback = 1 << 4;
// The kit's default: every interface but loopback takes part in ICE.
inline constexpr int kDefaultNetworkIgnoreMask = kAdapterLoopback;
// Only loopback takes part (tests on one machine).
inline constexpr int kLoopbackOnlyIgnoreMask =
    kAdapterEthernet | kAdapterWifi | kAdapterCellular | kAdapterVpn;

struct FactoryOptions {
  int network_ignore_mask = kDefaultNetworkIgnoreMask;
};

class PeerConnectionFactory {
 public:
  struct Impl;
  PeerConnectionFactory(RtcRuntimePtr runtime, FactoryOptions options);
  // Releases the kit factory, then the audio device on the worker thread, then the runtime.
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // internal_error "failed to initialize pc" when the kit refuses.
  [[nodiscard]] BridgeResult<PeerConnectionPtr> CreatePeerConnection(
      const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer);

  [[nodiscard]] MediaTrack create_audio_track(const std::string& label, const NativeAudioSource& source);
  [[nodiscard]] MediaTrack create_video_track(const std::string& label, const NativeVideoSource& source);

  // What this factory can send for the kind, for codec preferences.
  [[nodiscard]] std::vector<CodecCapability> sender_capabilities(MediaKind kind) const;

 private:
  std::unique_ptr<Impl> impl_;
};

using PeerConnectionFactoryPtr = std::shared_ptr<PeerConnectionFactory>;

// A new runtime and a standard-mode factory on it.
[[nodiscard]] PeerConnectionFactoryPtr NewStandardFactory(FactoryOptions options = {});

} // namespace vorn::media_bindings
