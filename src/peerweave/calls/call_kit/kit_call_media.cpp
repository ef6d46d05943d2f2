#include "peerweave/calls/call_kit/kit_call_media.h"

#include <mutex>
#include <utility>
#include <vector>

#include <vorn/media_bindings/frame_cryptor.h>
#include <vorn/media_bindings/key_provider.h>

#include "media/linux_camera/v4l2_camera.h"
#include "media/native_video/share_options.h"
#include "peerweave/calls/call_kit/kit_lanes.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

// Hands the kit's observer calls to the session's callbacks once it installs them.
class ForwardingObserver final : public mb::PeerConnectionObserver {
 public:
  void set(CallPeerEvents events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }
  void on_ice_gathering_change(mb::IceGatheringState state) override {
    auto callback = copy(&CallPeerEvents::gathering);
    if (callback) callback(state);
  }
  void on_ice_candidate(const mb::IceCandidate& candidate) override {
    auto callback = copy(&CallPeerEvents::candidate);
    if (callback) callback(candidate);
  }

 private:
  template <typename F>
  F copy(F CallPeerEvents::*member) {
    std::lock_guard lock(mutex_);
    return events_.*member;
  }
  std::mutex mutex_;
  CallPeerEvents events_;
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
  bool set_ice_consent(bool consent) override { return pc_->SetIceConsent(consent); }
  LoopbackDial loopback_dial(std::uint16_t port) override {
    return [pc = pc_, port] { return mb::dial_loopback_ice_listener(*pc, port); };
  }

  [[nodiscard]] mb::PeerConnection& pc() { return *pc_; }
  [[nodiscard]] mb::PeerConnectionFactory& factory() { return *factory_; }

 private:
  mb::PeerConnectionFactoryPtr factory_;
  mb::PeerConnectionPtr pc_;
  ForwardingObserver* observer_;  // owned by the peer connection
};

class KitVoiceLane final : public CallLane {
 public:
  KitVoiceLane(const KitCallMediaOptions& options, std::unique_ptr<PeerAudio> audio, mb::RtpTransceiver transceiver,
               std::shared_ptr<mb::KeyProvider> provider, std::vector<std::shared_ptr<mb::FrameCryptor>> cryptors)
      : options_(options), audio_(std::move(audio)), transceiver_(std::move(transceiver)),
        provider_(std::move(provider)), cryptors_(std::move(cryptors)) {}

  CallResult<bool> start_media() override {
    auto remote = transceiver_.receiver_track();
    if (options_.play_remote) {
      options_.play_remote(std::move(remote));
    } else {
      if (!options_.audio_thread) return call_media_unavailable();
      audio_->start(options_.audio_thread(), std::move(remote));
    }
    return true;
  }
  bool set_muted(bool muted, bool deafened, std::uint32_t revision) override {
    audio_->set_muted(muted, deafened, revision);
    return true;
  }
  bool apply_audio_settings(const PeerAudioSettings& settings) override {
    std::optional<PeerAudioThreadConfig> config;
    if (options_.audio_thread && audio_->running()) config = options_.audio_thread();
    audio_->apply_settings(std::move(config), settings);
    return true;
  }
  std::shared_ptr<void> play_stream(const std::string& source_id, mb::MediaTrack track) override {
    auto feed = std::make_shared<PeerAudioFeed>(audio_->start_feed(source_id, std::move(track)));
    // Released with the share: its reader stops and its voice leaves the mix.
    return std::shared_ptr<void>(feed.get(), [feed](void*) {
      stop_remote_voice(feed->source_id, *feed->voices, *feed->tasks);
    });
  }

 private:
  const KitCallMediaOptions& options_;
  std::unique_ptr<PeerAudio> audio_;
  mb::RtpTransceiver transceiver_;
  std::shared_ptr<mb::KeyProvider> provider_;
  std::vector<std::shared_ptr<mb::FrameCryptor>> cryptors_;
};

} // namespace

namespace kit_detail {

CallResult<std::shared_ptr<mb::KeyProvider>> lane_key_provider(std::string_view label,
                                                               std::span<const std::uint8_t> key) {
  auto provider = mb::KeyProvider::create(mb::call_key_provider_options(label));
  if (!provider) return call_media_unavailable_for_libraries();
  if (!(*provider)->set_shared_key(0, key)) return call_media_unavailable_for_libraries();
  return std::move(provider).value();
}

CallResult<mb::RtpTransceiver> find_lane_transceiver(mb::PeerConnection& pc, mb::MediaKind kind) {
  std::optional<mb::RtpTransceiver> found;
  for (auto& transceiver : pc.transceivers()) {
    if (transceiver.receiver_track().kind() != kind) continue;
    if (found) return call_media_unavailable();
    found = transceiver;
  }
  if (!found) return call_media_unavailable();
  return *found;
}

} // namespace kit_detail

using namespace kit_detail;

KitCallMediaKit::KitCallMediaKit(KitCallMediaOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<core::SteadyClock>();
  if (!options_.cameras) options_.cameras = linux_camera::system_v4l2_io();
  if (!options_.capturers) options_.capturers = native_video::kit_capturers();
}

CallResult<std::shared_ptr<CallPeer>> KitCallMediaKit::create_peer(const mb::RtcConfiguration& configuration) {
  auto factory = mb::NewStandardFactory(options_.factory);
  if (!factory) return call_media_unavailable();
  auto observer = std::make_unique<ForwardingObserver>();
  auto* forwarding = observer.get();
  auto pc = factory->CreatePeerConnection(configuration, std::move(observer));
  if (!pc) return call_media_unavailable();
  return std::shared_ptr<CallPeer>(std::make_shared<KitCallPeer>(std::move(factory), std::move(pc).value(), forwarding));
}

CallResult<std::shared_ptr<CallPeer>> KitCallMediaKit::create_private_peer(const mb::RtcConfiguration& configuration,
                                                                         bool hybrid) {
  auto factory = hybrid ? mb::NewHybridFactory() : mb::NewLoopbackFactory();
  if (!factory) return core::unexpected(std::string(kPrivateCallMediaUnavailable));
  auto observer = std::make_unique<ForwardingObserver>();
  auto* forwarding = observer.get();
  // TCP candidates on (choice 1) and renomination on.
  auto pc = factory->CreateIsolatedPeerConnection(configuration, 1, true, std::move(observer));
  if (!pc) return core::unexpected(std::string(kPrivateCallMediaUnavailable));
  return std::shared_ptr<CallPeer>(std::make_shared<KitCallPeer>(std::move(factory), std::move(pc).value(), forwarding));
}

CallResult<BuiltLane> KitCallMediaKit::build_lane(CallPeer& peer, const CallLaneRequest& request) {
  auto& kit_peer = static_cast<KitCallPeer&>(peer);
  if (request.share) return build_share_lane(options_, kit_peer.pc(), kit_peer.factory(), request);
  auto& pc = kit_peer.pc();

  auto provider = lane_key_provider(kVoiceLaneLabel, request.session_key);
  if (!provider) return core::unexpected(std::move(provider).error());
  auto audio = std::make_unique<PeerAudio>(request.audio);
  const auto microphone = options_.microphone ? options_.microphone : audio->microphone();
  auto track = kit_peer.factory().create_audio_track("microphone", *microphone);

  std::optional<mb::RtpTransceiver> transceiver;
  if (!request.answerer) {
    mb::TransceiverInit init;
    init.direction = mb::TransceiverDirection::send_recv;
    init.stream_ids = {"voice"};
    auto added = pc.add_transceiver(track, init);
    if (!added) return call_media_unavailable();
    transceiver = std::move(added).value();
  } else {
    // The peer's offer made the audio transceiver; it takes the track.
    auto found = find_lane_transceiver(pc, mb::MediaKind::audio);
    if (!found) return core::unexpected(std::move(found).error());
    if (!found->sender().set_track(track) || !found->set_direction(mb::TransceiverDirection::send_recv)) {
      return call_media_unavailable();
    }
    auto sending = found->sender().track();
    if (!sending || sending->id() != track.id()) return call_media_unavailable();
    transceiver = *found;
  }

  std::vector<std::shared_ptr<mb::FrameCryptor>> cryptors;
  for (auto direction : {mb::CryptorDirection::sender, mb::CryptorDirection::receiver}) {
    const auto& identity =
        direction == mb::CryptorDirection::sender ? request.identity.local_device : request.identity.peer_device;
    auto cryptor = attach_cryptor(*transceiver, *provider, direction, identity, mb::FrameCodec::opus);
    if (!cryptor) return core::unexpected(std::move(cryptor).error());
    cryptors.push_back(std::move(cryptor).value());
  }
  BuiltLane built;
  built.lane = std::make_unique<KitVoiceLane>(options_, std::move(audio), std::move(*transceiver),
                                              std::move(provider).value(), std::move(cryptors));
  return built;
}

CallResult<std::vector<CallShareSource>> KitCallMediaKit::list_share_sources(VideoKind kind) {
  std::vector<CallShareSource> out;
  if (kind == VideoKind::camera) {
    for (auto& camera : linux_camera::list_cameras(*options_.cameras)) {
      out.push_back({std::move(camera.id), "camera", std::move(camera.label), false});
    }
    return out;
  }
  auto sources = native_video::list_screen_sources(options_.capturers);
  if (!sources) return core::unexpected(std::move(sources).error());
  for (auto& source : *sources) {
    // The OBS stream cannot feed a call.
    if (source.kind == "obs") continue;
    out.push_back({std::move(source.id), std::move(source.kind), std::move(source.title), false});
  }
  return out;
}

} // namespace vorn::peerweave
