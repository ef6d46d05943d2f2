#pragma once

// The bindings' peer-connection factory. In standard mode (0) ICE uses the
// kit's own network, sockets and name lookups. Isolated factories give out
// one peer connection each: loopback-only (2) confines ICE to TCP between
// loopback addresses, dialled by the application through the factory's
// listener registry; hybrid (3) adds real networks, sockets and lookups of
// the configured ICE-server hosts only while the user's consent is on.
// Every mode: Opus as the audio codec; the kit's VP8,
// VP9 and H.264 software codecs; our audio device module, which does no device
// I/O and pulls the kit's playout mix every 10 ms so remote audio tracks
// deliver to their sinks.
//
// Thread-safety: any thread but the kit's. A factory, and everything made on
// it, keeps its runtime alive; release order is handled inside.

#include <cstddef>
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

struct RelayFactoryParts;

struct FactoryOptions {
  int network_ignore_mask = kDefaultNetworkIgnoreMask;
  // False: received video is never decoded. Its decoders take every frame
  // and show no picture, so a receiver that only relays encoded frames
  // keeps its key-frame and loss handling without the decoding work.
  bool decode_video = true;
  // Standard mode on the two loopback networks only (127.0.0.0/8 and ::1),
  // UDP and TCP as usual: for peers on this machine that speak ordinary ICE.
  // The ignore mask is then not used.
  bool loopback_networks_only = false;
  // Set: the parts of a relay of encoded frames (relay_factory_parts.h), from
  // a library that only the loopback room service links.
  std::shared_ptr<const RelayFactoryParts> relay_parts;
  // False for a factory whose connections carry data channels only: packets
  // are read without the kernel's arrival time (a system call each), which
  // only media's bandwidth estimate uses.
  bool arrival_times = true;
  // Above 0: the SCTP receive window of this factory's data channels, in
  // bytes, instead of the kit's 5 MiB. It bounds what the peer keeps in
  // flight to this end (see sctp_window.h for why that matters).
  std::size_t sctp_receive_window = 0;
};

// Isolation modes, as the calling side numbers them.
inline constexpr std::int32_t kStandardIsolation = 0;
inline constexpr std::int32_t kLoopbackOnlyIsolation = 2;
inline constexpr std::int32_t kHybridIsolation = 3;

class PeerConnectionFactory {
 public:
  struct Impl;
  PeerConnectionFactory(RtcRuntimePtr runtime, FactoryOptions options);
  PeerConnectionFactory(RtcRuntimePtr runtime, std::int32_t isolation_mode);
  // Releases the kit factory, then the audio device on the worker thread, then the runtime.
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // CreateIsolatedPeerConnection with TCP candidate choice 0 and no renomination.
  [[nodiscard]] BridgeResult<PeerConnectionPtr> CreatePeerConnection(
      const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer);
  // TCP candidate choice 1 enables TCP candidates, 2 disables them, others
  // keep the kit's default. Errors: invalid_parameter "Invalid ICE servers or
  // duplicate isolated peer connection" for servers an isolated factory may
  // not use (the factory stays fresh) or a second connection; internal_error
  // "failed to initialize pc" when the kit refuses (the factory is spent).
  [[nodiscard]] BridgeResult<PeerConnectionPtr> CreateIsolatedPeerConnection(
      const RtcConfiguration& configuration, std::uint8_t tcp_candidate_choice, bool ice_renomination,
      std::unique_ptr<PeerConnectionObserver> observer);

  [[nodiscard]] std::int32_t isolation_mode() const;

  [[nodiscard]] MediaTrack create_audio_track(const std::string& label, const NativeAudioSource& source);
  [[nodiscard]] MediaTrack create_video_track(const std::string& label, const NativeVideoSource& source);

  // What this factory can send for the kind, for codec preferences.
  [[nodiscard]] std::vector<CodecCapability> sender_capabilities(MediaKind kind) const;
  // What this factory can receive for the kind.
  [[nodiscard]] std::vector<CodecCapability> receiver_capabilities(MediaKind kind) const;

 private:
  std::unique_ptr<Impl> impl_;
};

using PeerConnectionFactoryPtr = std::shared_ptr<PeerConnectionFactory>;

// A new runtime and a standard-mode factory on it.
[[nodiscard]] PeerConnectionFactoryPtr NewStandardFactory(FactoryOptions options = {});
// A new runtime and a loopback-only factory on it.
[[nodiscard]] PeerConnectionFactoryPtr NewLoopbackFactory();
// A new runtime and a hybrid factory on it, consent off.
[[nodiscard]] PeerConnectionFactoryPtr NewHybridFactory();

} // namespace vorn::media_bindings
