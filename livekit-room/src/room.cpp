#include "vorn/livekit_room/room.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "vorn/core/log.h"
#include "vorn/core/text.h"
#include "vorn/media_bindings/data_cryptor.h"
#include "vorn/media_bindings/frame_cryptor.h"
#include "vorn/livekit_room/signal_client.h"
#include "vorn/livekit_room/signal_codec.h"
#include "vorn/livekit_room/trickle_candidate.h"

namespace vorn::livekit_room {
namespace {

constexpr const char* kLogTarget = "livekit_room::room";
// Resume attempts after a dropped signal socket, and the pause between them.
constexpr int kResumeAttempts = 5;
constexpr std::chrono::milliseconds kResumePause{300};
constexpr auto kPeerOperationTimeout = std::chrono::seconds(10);
constexpr const char* kReliableLabel = "_reliable";
constexpr const char* kLossyLabel = "_lossy";
constexpr const char* kConnectAbandoned = "the connect was given up";

ParticipantPermissions permissions_from(const livekit::ParticipantInfo& info) {
  ParticipantPermissions permissions;
  if (!info.has_permission()) return permissions;
  const auto& permission = info.permission();
  permissions.can_subscribe = permission.can_subscribe();
  permissions.can_publish = permission.can_publish();
  permissions.can_publish_data = permission.can_publish_data();
  permissions.can_update_metadata = permission.can_update_metadata();
  for (const int source : permission.can_publish_sources()) {
    permissions.can_publish_sources.push_back(static_cast<TrackSource>(source));
  }
  permissions.received = true;
  return permissions;
}

bool same_permissions(const ParticipantPermissions& a, const ParticipantPermissions& b) {
  return a.can_subscribe == b.can_subscribe && a.can_publish == b.can_publish &&
         a.can_publish_data == b.can_publish_data && a.can_update_metadata == b.can_update_metadata &&
         a.can_publish_sources == b.can_publish_sources && a.received == b.received;
}

TrackPublication publication_from(const livekit::TrackInfo& track) {
  TrackPublication publication;
  publication.sid = track.sid();
  publication.name = track.name();
  publication.kind = track.type() == livekit::VIDEO ? TrackKind::video : TrackKind::audio;
  publication.source = static_cast<TrackSource>(track.source());
  publication.muted = track.muted();
  publication.encrypted = track.encryption() == livekit::Encryption::GCM;
  publication.mime_type = track.mime_type();
  return publication;
}

ParticipantSnapshot snapshot_from(const livekit::ParticipantInfo& info) {
  ParticipantSnapshot snapshot;
  snapshot.sid = info.sid();
  snapshot.identity = info.identity();
  snapshot.name = info.name();
  snapshot.metadata = info.metadata();
  snapshot.permissions = permissions_from(info);
  for (const auto& track : info.tracks()) snapshot.publications.push_back(publication_from(track));
  return snapshot;
}

DisconnectReason reason_from(livekit::DisconnectReason reason) {
  const int value = static_cast<int>(reason);
  return value >= 0 && value <= 16 ? static_cast<DisconnectReason>(value) : DisconnectReason::unknown_reason;
}

// A LiveKit client's video presets: size, bitrate ceiling, frame rate.
struct VideoPreset {
  std::uint32_t width;
  std::uint32_t height;
  int bitrate_bps;
  double framerate;
};

constexpr VideoPreset kPresets169[] = {
    {160, 90, 90'000, 20},       {320, 180, 160'000, 20},     {384, 216, 180'000, 20},
    {640, 360, 450'000, 20},     {960, 540, 800'000, 25},     {1280, 720, 1'700'000, 30},
    {1920, 1080, 3'000'000, 30}, {2560, 1440, 5'000'000, 30}, {3840, 2160, 8'000'000, 30},
};
constexpr VideoPreset kPresets43[] = {
    {160, 120, 70'000, 20},    {240, 180, 125'000, 20},   {320, 240, 140'000, 20},
    {480, 360, 330'000, 20},   {640, 480, 500'000, 20},   {720, 540, 600'000, 25},
    {960, 720, 1'300'000, 30}, {1440, 1080, 2'300'000, 30}, {1920, 1440, 3'800'000, 30},
};
// The lower layers are the 180p and 360p presets of the picture's shape.
constexpr std::size_t kLowPreset = 1;
constexpr std::size_t kMidPreset = 3;
// Long sides from which a picture gets two and three layers.
constexpr std::uint32_t kTwoLayerSize = 480;
constexpr std::uint32_t kThreeLayerSize = 960;

VideoQuality quality_for_rid(const std::string& rid) {
  if (rid == "q") return VideoQuality::low;
  if (rid == "h") return VideoQuality::medium;
  return VideoQuality::high;
}

livekit::VideoLayer video_layer_from(const SimulcastLayer& layer) {
  livekit::VideoLayer out;
  out.set_quality(static_cast<livekit::VideoQuality>(layer.quality));
  out.set_width(layer.width);
  out.set_height(layer.height);
  out.set_bitrate(static_cast<std::uint32_t>(std::max(layer.max_bitrate_bps, 0)));
  out.set_rid(layer.rid);
  return out;
}

} // namespace

std::vector<SimulcastLayer> simulcast_layers(std::uint32_t width, std::uint32_t height,
                                             std::optional<int> max_bitrate_bps, std::optional<double> max_framerate) {
  if (width == 0 || height == 0) return {};
  const double aspect = static_cast<double>(std::max(width, height)) / std::min(width, height);
  const bool wide = std::abs(aspect - 16.0 / 9) < std::abs(aspect - 4.0 / 3);
  const std::span<const VideoPreset> presets = wide ? std::span<const VideoPreset>(kPresets169)
                                                    : std::span<const VideoPreset>(kPresets43);
  const std::uint32_t size = std::max(width, height);
  // The top layer's preset: the first as wide as the picture's long side.
  VideoPreset top = presets.back();
  for (const auto& preset : presets) {
    if (preset.width >= size) {
      top = preset;
      break;
    }
  }
  const VideoPreset original{width, height, max_bitrate_bps.value_or(top.bitrate_bps),
                             max_framerate.value_or(top.framerate)};
  std::vector<VideoPreset> chosen;
  if (size >= kThreeLayerSize) {
    chosen = {presets[kLowPreset], presets[kMidPreset], original};
  } else if (size >= kTwoLayerSize) {
    chosen = {presets[kLowPreset], original};
  } else {
    chosen = {original};
  }
  static const char* const kRids[] = {"q", "h", "f"};
  std::vector<SimulcastLayer> layers;
  const double short_side = std::min(width, height);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    SimulcastLayer layer;
    layer.rid = kRids[i];
    layer.quality = quality_for_rid(layer.rid);
    layer.scale_down_by = std::max(1.0, short_side / std::min(chosen[i].width, chosen[i].height));
    layer.width = static_cast<std::uint32_t>(std::ceil(width / layer.scale_down_by));
    layer.height = static_cast<std::uint32_t>(std::ceil(height / layer.scale_down_by));
    layer.max_bitrate_bps = chosen[i].bitrate_bps;
    layer.max_framerate = std::min(original.framerate, chosen[i].framerate);
    layers.push_back(std::move(layer));
  }
  return layers;
}

std::string_view disconnect_reason_name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::unknown_reason: return "UnknownReason";
    case DisconnectReason::client_initiated: return "ClientInitiated";
    case DisconnectReason::duplicate_identity: return "DuplicateIdentity";
    case DisconnectReason::server_shutdown: return "ServerShutdown";
    case DisconnectReason::participant_removed: return "ParticipantRemoved";
    case DisconnectReason::room_deleted: return "RoomDeleted";
    case DisconnectReason::state_mismatch: return "StateMismatch";
    case DisconnectReason::join_failure: return "JoinFailure";
    case DisconnectReason::migration: return "Migration";
    case DisconnectReason::signal_close: return "SignalClose";
    case DisconnectReason::room_closed: return "RoomClosed";
    case DisconnectReason::user_unavailable: return "UserUnavailable";
    case DisconnectReason::user_rejected: return "UserRejected";
    case DisconnectReason::sip_trunk_failure: return "SipTrunkFailure";
    case DisconnectReason::connection_timeout: return "ConnectionTimeout";
    case DisconnectReason::media_failure: return "MediaFailure";
    case DisconnectReason::agent_error: return "AgentError";
  }
  return "UnknownReason";
}

struct Room::Impl : std::enable_shared_from_this<Room::Impl> {
  ~Impl() {
    if (reconnect_thread.joinable()) reconnect_thread.detach();
  }

  std::string url;
  std::string token;
  RoomOptions options;

  // Media. Never held across a call into a peer connection: the kit's
  // threads call back into this object. Released before the factory.
  media_bindings::PeerConnectionFactoryPtr factory;
  media_bindings::PeerConnectionPtr publisher;   // we offer
  media_bindings::PeerConnectionPtr subscriber;  // the server offers
  std::map<std::string, media_bindings::DataChannelPtr> publisher_channels;  // by label
  // The kit refused a packet queued on the reliable channel after
  // publish_data returned: the next publish_data says so.
  bool reliable_refused = false;
  // The libraries already told as missing, once per room.
  std::set<std::string> told_library_failures;
  std::vector<media_bindings::DataChannelPtr> subscriber_channels;
  bool publisher_connected = false;
  std::uint32_t next_offer_id = 1;
  // One publisher offer waits for its answer at a time, as LiveKit's own
  // clients keep it: a second offer made meanwhile takes the first one's place
  // in the connection, and the first one's answer is then applied to it. A
  // change made while an offer waits goes with the next offer, made once the
  // answer is in.
  bool offer_waiting = false;
  bool offer_again = false;
  // The publisher connection failed: the next offer restarts ICE.
  bool publisher_ice_restart = false;
  std::map<std::string, media_bindings::MediaTrack> remote_tracks;  // by track sid
  std::map<std::string, media_bindings::RtpTransceiver> local_senders;  // by our track sid
  // With E2EE: seals the user packets we publish and opens those we receive,
  // in LiveKit's encrypted-packet form, under the media's keys.
  std::unique_ptr<media_bindings::DataCryptor> data_cryptor;
  // Senders whose encrypted packets we could not open, so each is logged once.
  std::set<std::string> undecryptable_senders;
  // The same for media: (participant identity, track sid) whose frames no key
  // opened. Its own lock: the kit's worker thread takes it while decrypting.
  std::mutex undecryptable_tracks_mutex;
  std::set<std::pair<std::string, std::string>> undecryptable_tracks;

  // Guards only `signal` for sends from the kit's threads; taken after `mutex`
  // when both are needed.
  std::mutex signal_mutex;

  // Asked to stop once nobody needs what the room is still negotiating: its
  // connect was given up, failed, or the room is being closed. Every wait
  // for the kit, and a resume under way, then ends at once, so that the
  // threads that run them (the caller's, the signal thread, the reconnect
  // thread) can be joined without waiting out their limits.
  std::stop_source ending;

  // Called without `mutex`.
  void end_waits() {
    ending.request_stop();
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  template <typename T>
  media_bindings::BridgeResult<T> await_result(media_bindings::Pending<T> pending) {
    return media_bindings::wait_result(std::move(pending), kPeerOperationTimeout, ending.get_token());
  }

  // The kit's failure, worth a warning unless the room no longer waited for it.
  [[nodiscard]] bool worth_telling() const { return !ending.stop_requested(); }

  void send(const livekit::SignalRequest& request) {
    std::lock_guard lock(signal_mutex);
    if (signal) signal->send(request);
  }

  void release_media() {
    std::vector<media_bindings::DataChannelPtr> channels;
    media_bindings::PeerConnectionPtr pub;
    media_bindings::PeerConnectionPtr sub;
    media_bindings::PeerConnectionFactoryPtr kit_factory;
    {
      std::lock_guard lock(mutex);
      for (auto& [label, channel] : publisher_channels) channels.push_back(std::move(channel));
      publisher_channels.clear();
      for (auto& channel : subscriber_channels) channels.push_back(std::move(channel));
      subscriber_channels.clear();
      remote_tracks.clear();
      local_senders.clear();
      pub = std::move(publisher);
      sub = std::move(subscriber);
      kit_factory = std::move(factory);
    }
    for (auto& channel : channels) channel->set_observer(nullptr);
    channels.clear();
    pub.reset();
    sub.reset();
    kit_factory.reset();
  }

  class PeerObserver : public media_bindings::PeerConnectionObserver {
   public:
    PeerObserver(std::weak_ptr<Impl> room, livekit::SignalTarget target) : room_(std::move(room)), target_(target) {}
    void on_library_failure(const std::string& reason) override {
      const auto room = room_.lock();
      if (!room) return;
      // Told on whichever thread applied a description: the room's events
      // are read under its lock.
      // Both connections, and those after a reconnect, tell the same
      // library: the room tells it once.
      std::lock_guard lock(room->mutex);
      if (!room->told_library_failures.insert(reason).second) return;
      room->push(RoomEvent{.type = RoomEventType::library_missing, .text = reason});
    }
    void on_ice_candidate(const media_bindings::IceCandidate& candidate) override {
      const auto room = room_.lock();
      if (!room) return;
      livekit::SignalRequest request;
      request.mutable_trickle()->set_candidateinit(trickle_candidate_init(candidate));
      request.mutable_trickle()->set_target(target_);
      room->send(request);
    }
    void on_connection_change(media_bindings::PeerConnectionState state) override {
      const auto room = room_.lock();
      if (!room) return;
      // Media stops without a word otherwise: a starved machine's ICE
      // checks time out here long before the signal connection notices.
      if (state == media_bindings::PeerConnectionState::disconnected ||
          state == media_bindings::PeerConnectionState::failed) {
        VORN_WARN(kLogTarget, "A media connection went down",
                  {"connection", target_ == livekit::PUBLISHER ? "publisher" : "subscriber"},
                  {"state", state == media_bindings::PeerConnectionState::failed ? "failed" : "disconnected"});
      }
      if (target_ != livekit::PUBLISHER) return;
      {
        std::lock_guard lock(room->mutex);
        room->publisher_connected = state == media_bindings::PeerConnectionState::connected;
        if (state == media_bindings::PeerConnectionState::failed) room->publisher_ice_restart = true;
        room->changed.notify_all();
      }
      if (state != media_bindings::PeerConnectionState::failed) return;
      // A failed connection stays failed: the next offer restarts ICE, as a
      // LiveKit client does. Made off this kit thread, which the offer needs.
      std::thread([weak = room_] {
        const auto owner = weak.lock();
        if (!owner) return;
        if (auto sent = owner->renegotiate_publisher(); !sent) {
          VORN_WARN(kLogTarget, "Could not restart the publisher's ICE", {"error", sent.error()});
        }
      }).detach();
    }
    void on_track(media_bindings::RtpTransceiver transceiver, std::vector<std::string> stream_ids) override {
      const auto room = room_.lock();
      if (!room || stream_ids.empty()) return;
      // LiveKit names the stream "<participant sid>|<track sid>".
      const auto bar = stream_ids.front().find('|');
      if (bar == std::string::npos) return;
      const std::string participant_sid = stream_ids.front().substr(0, bar);
      const std::string track_sid = stream_ids.front().substr(bar + 1);
      auto track = transceiver.receiver_track();
      std::string identity;
      auto codec = media_bindings::FrameCodec::vp8;
      {
        std::lock_guard lock(room->mutex);
        for (const auto& remote : room->remotes) {
          if (remote.sid() != participant_sid) continue;
          identity = remote.identity();
          for (const auto& published : remote.tracks()) {
            if (published.sid() == track_sid && published.mime_type().find("264") != std::string::npos) {
              codec = media_bindings::FrameCodec::h264;
            }
          }
        }
      }
      // Before the first frame reaches the decoder: on_track comes with the description.
      // A wrong key leaves the track silent or black; the log says why, once.
      auto on_failure = [weak = room_, identity, track_sid] {
        if (const auto owner = weak.lock()) owner->note_undecryptable_track(identity, track_sid);
      };
      if (auto cryptor = room->make_cryptor(media_bindings::CryptorDirection::receiver, identity, on_failure);
          !cryptor) {
        VORN_WARN(kLogTarget, "A remote track stays undecrypted", {"error", cryptor.error()});
      } else if (*cryptor) {
        transceiver.set_receiver_frame_cryptor(*cryptor, codec);
      }
      std::lock_guard lock(room->mutex);
      room->remote_tracks.insert_or_assign(track_sid, track);
      room->push(RoomEvent{.type = RoomEventType::track_subscribed, .participant_identity = identity,
                           .track_sid = track_sid});
    }
    void on_data_channel(media_bindings::DataChannelPtr channel) override {
      const auto room = room_.lock();
      if (!room) return;
      channel->set_observer(std::make_shared<DataObserver>(room_));
      std::lock_guard lock(room->mutex);
      room->subscriber_channels.push_back(std::move(channel));
    }

   private:
    std::weak_ptr<Impl> room_;
    livekit::SignalTarget target_;
  };

  class DataObserver : public media_bindings::DataChannelObserver {
   public:
    explicit DataObserver(std::weak_ptr<Impl> room) : room_(std::move(room)) {}
    void on_message(std::span<const std::uint8_t> data, bool /*binary*/) override {
      const auto room = room_.lock();
      if (room) room->on_data(data);
    }

   private:
    std::weak_ptr<Impl> room_;
  };

  // On a channel we publish on: a packet publish_data queued and the kit
  // refused later (the channel closing) is lost with all after it.
  class SentDataObserver : public media_bindings::DataChannelObserver {
   public:
    SentDataObserver(std::weak_ptr<Impl> room, bool reliable) : room_(std::move(room)), reliable_(reliable) {}
    void on_message_refused() override {
      VORN_WARN(kLogTarget, "The data channel closed before a packet left",
                {"channel", reliable_ ? kReliableLabel : kLossyLabel});
      if (!reliable_) return;
      const auto room = room_.lock();
      if (!room) return;
      std::lock_guard lock(room->mutex);
      room->reliable_refused = true;
    }

   private:
    std::weak_ptr<Impl> room_;
    bool reliable_;
  };

  void on_data(std::span<const std::uint8_t> data) {
    auto packet = decode_data_packet(data);
    if (!packet) {
      VORN_WARN(kLogTarget, "Dropped a malformed data packet", {"error", packet.error()});
      return;
    }
    if (packet->has_encrypted_packet()) {
      auto opened = open_packet(*packet);
      if (!opened) return;
      packet->clear_encrypted_packet();
      *packet->mutable_user() = std::move(*opened);
    }
    if (!packet->has_user()) return;
    RoomEvent event{.type = RoomEventType::data_received};
    event.participant_identity =
        packet->participant_identity().empty() ? packet->user().participant_identity() : packet->participant_identity();
    event.text = packet->user().topic();
    event.payload.assign(packet->user().payload().begin(), packet->user().payload().end());
    std::lock_guard lock(mutex);
    push(std::move(event));
  }

  // The user packet inside an encrypted one, opened under its sender's key
  // (the identity the server stamped on it). A packet that does not open is
  // dropped; the first such from each sender is logged.
  std::optional<livekit::UserPacket> open_packet(const livekit::DataPacket& packet) {
    const std::string& sender = packet.participant_identity();
    const auto& encrypted = packet.encrypted_packet();
    std::string failure;
    std::optional<livekit::UserPacket> user;
    if (!data_cryptor) {
      failure = "end-to-end encryption is off in this room";
    } else {
      media_bindings::SealedData sealed;
      sealed.iv.assign(encrypted.iv().begin(), encrypted.iv().end());
      sealed.key_index = encrypted.key_index();
      sealed.value.assign(encrypted.encrypted_value().begin(), encrypted.encrypted_value().end());
      auto plain = data_cryptor->decrypt(sender, sealed);
      livekit::EncryptedPacketPayload payload;
      if (!plain) {
        failure = plain.error();
      } else if (!payload.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
        failure = "the decrypted payload does not parse";
      } else if (payload.has_user()) {
        user = std::move(*payload.mutable_user());
      } else {
        return std::nullopt;  // a kind of packet we do not take
      }
    }
    if (user) return user;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = undecryptable_senders.insert(sender).second;
    }
    if (first) {
      VORN_WARN(kLogTarget, "Dropping encrypted data packets that do not decrypt", {"from", sender},
                {"error", failure});
    }
    return std::nullopt;
  }

  // Runs on the kit's worker thread, for the first frame of a track's
  // receiver that no key opened.
  void note_undecryptable_track(const std::string& identity, const std::string& track_sid) {
    bool first = false;
    {
      std::lock_guard lock(undecryptable_tracks_mutex);
      first = undecryptable_tracks.emplace(identity, track_sid).second;
    }
    if (first) {
      VORN_WARN(kLogTarget, "Dropping encrypted media frames that do not decrypt", {"from", identity},
                {"track", track_sid});
    }
  }

  // A frame cryptor for one of our senders or one remote participant's
  // receiver; null without E2EE.
  core::Expected<std::shared_ptr<media_bindings::FrameCryptor>, std::string> make_cryptor(
      media_bindings::CryptorDirection direction, const std::string& identity,
      std::function<void()> on_decryption_failure = {}) const {
    if (!options.e2ee || !options.e2ee->key_provider) return std::shared_ptr<media_bindings::FrameCryptor>();
    auto cryptor = media_bindings::FrameCryptor::create(
        options.e2ee->key_provider,
        media_bindings::FrameCryptorConfig{.direction = direction,
                                           .participant_identity = identity,
                                           .key_index = 0,
                                           .on_first_decryption_failure = std::move(on_decryption_failure)});
    if (!cryptor) return core::unexpected("frame encryption is unavailable: " + cryptor.error());
    return std::shared_ptr<media_bindings::FrameCryptor>(std::move(cryptor).value());
  }

  // Runs on the caller's thread during connect.
  core::Expected<void, std::string> start_publisher() {
    auto created = factory->CreatePeerConnection(media_bindings::RtcConfiguration{},
                                                 std::make_unique<PeerObserver>(weak_from_this(), livekit::PUBLISHER));
    if (!created) return core::unexpected("could not create the publisher connection: " + created.error().message());
    auto pc = std::move(created).value();
    std::map<std::string, media_bindings::DataChannelPtr> channels;
    for (const auto& [label, ordered] : {std::pair{kReliableLabel, true}, std::pair{kLossyLabel, false}}) {
      auto channel = pc->create_data_channel(label, media_bindings::DataChannelInit{.ordered = ordered});
      if (!channel) return core::unexpected("could not create a data channel: " + channel.error().message());
      (*channel)->set_observer(std::make_shared<SentDataObserver>(weak_from_this(), ordered));
      channels[label] = std::move(channel).value();
    }
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mutex);
      publisher = pc;
      publisher_channels = std::move(channels);
      reliable_refused = false;
      offer_waiting = true;
      offer_again = false;
      id = next_offer_id++;
    }
    return send_publisher_offer(pc, id);
  }

  // A new offer on the publisher after a change of its senders, or the change
  // marked for the next offer while one waits; the caller holds no lock.
  core::Expected<void, std::string> renegotiate_publisher() {
    media_bindings::PeerConnectionPtr pc;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mutex);
      pc = publisher;
      if (!pc) return core::unexpected(std::string("not connected"));
      if (offer_waiting) {
        offer_again = true;
        return {};
      }
      offer_waiting = true;
      id = next_offer_id++;
    }
    return send_publisher_offer(pc, id);
  }

  // With `offer_waiting` set for it; cleared again when no offer went out.
  core::Expected<void, std::string> send_publisher_offer(const media_bindings::PeerConnectionPtr& pc,
                                                         std::uint32_t id) {
    auto sent = offer_publisher(pc, id);
    if (!sent) {
      std::lock_guard lock(mutex);
      offer_waiting = false;
    }
    return sent;
  }

  core::Expected<void, std::string> offer_publisher(const media_bindings::PeerConnectionPtr& pc, std::uint32_t id) {
    media_bindings::OfferOptions options;
    {
      std::lock_guard lock(mutex);
      options.ice_restart = std::exchange(publisher_ice_restart, false);
    }
    auto offer = await_result(pc->create_offer(options));
    if (!offer) return core::unexpected("could not make the publisher offer: " + offer.error().message());
    auto applied = await_result(pc->set_local_description(*offer));
    if (!applied) return core::unexpected("could not apply the publisher offer: " + applied.error().message());
    livekit::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(offer->sdp);
    request.mutable_offer()->set_id(id);
    send(request);
    return {};
  }

  // Runs on the signal thread, without `mutex`.
  void on_server_offer(const livekit::SessionDescription& offer) {
    // Only the signal thread creates the subscriber, so no other can race us here.
    media_bindings::PeerConnectionPtr pc;
    media_bindings::PeerConnectionFactoryPtr kit_factory;
    {
      std::lock_guard lock(mutex);
      pc = subscriber;
      kit_factory = factory;
    }
    if (!pc && kit_factory) {
      auto created = kit_factory->CreatePeerConnection(
          media_bindings::RtcConfiguration{}, std::make_unique<PeerObserver>(weak_from_this(), livekit::SUBSCRIBER));
      if (!created) {
        VORN_WARN(kLogTarget, "Could not create the subscriber connection", {"error", created.error().message()});
        return;
      }
      pc = std::move(created).value();
      std::lock_guard lock(mutex);
      subscriber = pc;
    }
    if (!pc) return;
    auto applied = await_result(
        pc->set_remote_description(media_bindings::SessionDescription{media_bindings::SdpType::offer, offer.sdp()}));
    if (!applied) {
      if (worth_telling()) VORN_WARN(kLogTarget, "The server's offer failed", {"error", applied.error().message()});
      return;
    }
    auto answer = await_result(pc->create_answer());
    if (!answer) {
      if (worth_telling()) {
        VORN_WARN(kLogTarget, "Could not answer the server's offer", {"error", answer.error().message()});
      }
      return;
    }
    applied = await_result(pc->set_local_description(*answer));
    if (!applied) {
      if (worth_telling()) VORN_WARN(kLogTarget, "Could not apply our answer", {"error", applied.error().message()});
      return;
    }
    livekit::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    request.mutable_answer()->set_sdp(answer->sdp);
    request.mutable_answer()->set_id(offer.id());
    send(request);
  }

  void on_server_answer(const livekit::SessionDescription& answer) {
    media_bindings::PeerConnectionPtr pc;
    {
      std::lock_guard lock(mutex);
      pc = publisher;
    }
    if (!pc) return;
    auto applied = await_result(
        pc->set_remote_description(media_bindings::SessionDescription{media_bindings::SdpType::answer, answer.sdp()}));
    if (!applied && worth_telling()) {
      VORN_WARN(kLogTarget, "The server's answer failed", {"error", applied.error().message()});
    }
    bool again = false;
    {
      std::lock_guard lock(mutex);
      if (pc != publisher) return;
      offer_waiting = false;
      again = std::exchange(offer_again, false);
    }
    if (!again) return;
    if (auto sent = renegotiate_publisher(); !sent) {
      VORN_WARN(kLogTarget, "Could not renegotiate after an answer", {"error", sent.error()});
    }
  }

  void on_server_trickle(const livekit::TrickleRequest& trickle) {
    const auto candidate = parse_trickle_candidate(trickle.candidateinit());
    if (!candidate) {
      VORN_WARN(kLogTarget, "Ignored a malformed candidate from the server");
      return;
    }
    if (candidate->candidate.empty()) return;
    media_bindings::PeerConnectionPtr pc;
    {
      std::lock_guard lock(mutex);
      pc = trickle.target() == livekit::SUBSCRIBER ? subscriber : publisher;
    }
    if (pc) (void)pc->add_ice_candidate(*candidate);
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<RoomEvent> events;
  ConnectionState state = ConnectionState::disconnected;
  std::string room_name;
  livekit::ParticipantInfo local;
  std::vector<livekit::ParticipantInfo> remotes;  // join order
  std::unique_ptr<SignalClient> signal;
  // Joined by ~Room. A connect that fails while a resume is under way (a
  // drop before the publisher came up) leaves it running, and its last
  // reference may go on that very thread: it is let go to end on its own,
  // as it does once it finds the room no longer reconnecting.
  std::thread reconnect_thread;
  std::uint32_t next_cid = 1;
  // Publish answers by the cid they were asked with.
  std::map<std::string, core::Expected<TrackPublication, std::string>> publish_answers;
  std::map<std::string, float> speaker_levels;  // by participant sid, while speaking
  std::vector<std::string> active_speakers;     // as last announced

  // A track's id is its publication's cid, which the server finds again in
  // the offer's msid. The kit gives a sender whose track id another sender
  // of the connection still has (a withdrawn one, until the offer that drops
  // it is answered) an id of its own instead: a second camera or screen
  // share under the same label would then be media for a track nobody
  // announced. So every label after its first use gets a count.
  std::string unique_track_id(const std::string& label) {
    std::lock_guard lock(mutex);
    const auto uses = ++track_label_uses[label];
    return uses == 1 ? label : label + "-" + std::to_string(uses);
  }
  std::map<std::string, std::uint64_t> track_label_uses;

  void push(RoomEvent event) {
    if (options.keep_events) events.push_back(std::move(event));
    changed.notify_all();
  }

  void set_state(ConnectionState next) {
    if (state == next) return;
    state = next;
    RoomEvent event{.type = RoomEventType::connection_state_changed};
    event.state = next;
    push(std::move(event));
  }

  void disconnect(DisconnectReason reason, const std::string& text) {
    if (state == ConnectionState::disconnected) return;
    set_state(ConnectionState::disconnected);
    RoomEvent event{.type = RoomEventType::disconnected};
    event.reason = reason;
    event.text = text;
    push(std::move(event));
  }

  SignalHandlers handlers() {
    SignalHandlers handlers;
    handlers.on_message = [weak = weak_from_this()](const livekit::SignalResponse& response) {
      if (const auto self = weak.lock()) self->on_message(response);
    };
    handlers.on_closed = [weak = weak_from_this()](const std::string& reason, bool malformed) {
      if (const auto self = weak.lock()) self->on_closed(reason, malformed);
    };
    return handlers;
  }

  void on_message(const livekit::SignalResponse& response) {
    switch (response.message_case()) {
      case livekit::SignalResponse::kOffer:
        on_server_offer(response.offer());
        return;
      case livekit::SignalResponse::kAnswer:
        on_server_answer(response.answer());
        return;
      case livekit::SignalResponse::kTrickle:
        on_server_trickle(response.trickle());
        return;
      case livekit::SignalResponse::kSubscribedQualityUpdate:
        on_subscribed_quality(response.subscribed_quality_update());
        return;
      case livekit::SignalResponse::kTrackUnpublished:
        // The server withdrew one of ours (a permission change, say).
        if (withdraw_local(response.track_unpublished().track_sid()) == Withdrawn::sender_stopped) {
          if (auto sent = renegotiate_publisher(); !sent) {
            VORN_WARN(kLogTarget, "Could not renegotiate after an unpublish", {"error", sent.error()});
          }
        }
        return;
      default:
        break;
    }
    std::lock_guard lock(mutex);
    switch (response.message_case()) {
      case livekit::SignalResponse::kUpdate:
        for (const auto& info : response.update().participants()) on_participant(info);
        break;
      case livekit::SignalResponse::kTrackPublished: {
        const auto& published = response.track_published();
        *local.add_tracks() = published.track();
        publish_answers.insert_or_assign(published.cid(), publication_from(published.track()));
        RoomEvent event{.type = RoomEventType::local_track_published};
        event.participant_identity = local.identity();
        event.track_sid = published.track().sid();
        push(std::move(event));
        break;
      }
      case livekit::SignalResponse::kRequestResponse: {
        const auto& answer = response.request_response();
        if (answer.has_add_track()) {
          publish_answers.insert_or_assign(answer.add_track().cid(), core::unexpected(answer.message()));
          changed.notify_all();
        }
        if (answer.reason() != livekit::RequestResponse::OK) {
          VORN_WARN(kLogTarget, "The server refused a request", {"message", answer.message()});
        }
        break;
      }
      case livekit::SignalResponse::kMute: {
        for (auto& track : *local.mutable_tracks()) {
          if (track.sid() != response.mute().sid() || track.muted() == response.mute().muted()) continue;
          track.set_muted(response.mute().muted());
          RoomEvent event{.type = track.muted() ? RoomEventType::track_muted : RoomEventType::track_unmuted};
          event.participant_identity = local.identity();
          event.track_sid = track.sid();
          push(std::move(event));
        }
        break;
      }
      case livekit::SignalResponse::kLeave:
        disconnect(reason_from(response.leave().reason()), "the server ended the session");
        break;
      case livekit::SignalResponse::kSpeakersChanged:
        on_speakers(response.speakers_changed());
        break;
      default:
        break;
    }
  }

  // The server names the layers of one of our video tracks that someone
  // receives: the others pause until they are wanted again. Runs on the
  // signal thread, without `mutex`.
  void on_subscribed_quality(const livekit::SubscribedQualityUpdate& update) {
    std::optional<media_bindings::RtpTransceiver> sender;
    std::string codec;
    {
      std::lock_guard lock(mutex);
      if (const auto found = local_senders.find(update.track_sid()); found != local_senders.end()) {
        sender = found->second;
      }
      for (const auto& track : local.tracks()) {
        if (track.sid() == update.track_sid()) codec = track.mime_type();
      }
    }
    if (!sender) return;
    if (codec.starts_with("video/")) codec = codec.substr(6);
    // Current servers list the qualities per codec, older ones only plainly.
    const auto* qualities = &update.subscribed_qualities();
    for (const auto& per_codec : update.subscribed_codecs()) {
      if (core::ascii_iequals(per_codec.codec(), codec)) qualities = &per_codec.qualities();
    }
    auto parameters = sender->sender().parameters();
    bool changed = false;
    for (auto& encoding : parameters.encodings) {
      if (!encoding.rid) continue;
      const auto quality = static_cast<livekit::VideoQuality>(quality_for_rid(*encoding.rid));
      const auto asked = std::find_if(qualities->begin(), qualities->end(),
                                      [&](const auto& q) { return q.quality() == quality; });
      if (asked == qualities->end() || encoding.active == asked->enabled()) continue;
      encoding.active = asked->enabled();
      changed = true;
    }
    if (!changed) return;
    if (auto set = sender->sender().set_parameters(parameters); !set) {
      VORN_WARN(kLogTarget, "Could not pause or resume a simulcast layer", {"error", set.error().message()});
    }
  }

  enum class Withdrawn { not_ours, announced_only, sender_stopped };

  // Forgets a local publication and stops its sender; sender_stopped means
  // the publisher needs a new offer. The caller holds no lock.
  Withdrawn withdraw_local(const std::string& sid) {
    std::optional<media_bindings::RtpTransceiver> sender;
    {
      std::lock_guard lock(mutex);
      auto& tracks = *local.mutable_tracks();
      const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == sid; });
      if (it == tracks.end()) return Withdrawn::not_ours;
      tracks.erase(it);
      push(RoomEvent{.type = RoomEventType::local_track_unpublished, .participant_identity = local.identity(),
                     .track_sid = sid});
      if (const auto found = local_senders.find(sid); found != local_senders.end()) {
        sender = found->second;
        local_senders.erase(found);
      }
    }
    if (!sender) return Withdrawn::announced_only;
    const bool layered = sender->sender().parameters().encodings.size() > 1;
    (void)sender->sender().set_track(std::nullopt);
    // A sender of one encoding is stopped: the next offer rejects its
    // section, and once that is answered the kit drops the transceiver with
    // its encoder and the encoder's thread (left inactive, each one a screen
    // share or an audio track withdrew stayed until we left). A simulcast
    // sender is left inactive: the kit aborts the process when an answer
    // still names the layers of a stopped simulcast sender. Without its track
    // it encodes nothing; the server's side stops what it sent.
    auto stopped = layered ? sender->set_direction(media_bindings::TransceiverDirection::inactive) : sender->stop();
    if (!stopped) {
      VORN_WARN(kLogTarget, "Could not stop a sender", {"error", stopped.error().message()});
    }
    return Withdrawn::sender_stopped;
  }

  // The server names the speakers whose state changed, by participant sid;
  // the event lists everyone speaking now, by identity, loudest first.
  void on_speakers(const livekit::SpeakersChanged& changed) {
    for (const auto& speaker : changed.speakers()) {
      if (speaker.active()) {
        speaker_levels[speaker.sid()] = speaker.level();
      } else {
        speaker_levels.erase(speaker.sid());
      }
    }
    std::vector<std::pair<float, std::string>> speaking;
    for (const auto& [sid, level] : speaker_levels) {
      if (sid == local.sid()) speaking.emplace_back(level, local.identity());
      for (const auto& remote : remotes) {
        if (remote.sid() == sid) speaking.emplace_back(level, remote.identity());
      }
    }
    std::stable_sort(speaking.begin(), speaking.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    RoomEvent event{.type = RoomEventType::active_speakers_changed};
    for (auto& [level, identity] : speaking) event.speakers.push_back(std::move(identity));
    if (event.speakers == active_speakers) return;
    active_speakers = event.speakers;
    push(std::move(event));
  }

  void on_local(const livekit::ParticipantInfo& info) {
    if (info.version() != 0 && info.version() < local.version()) return;
    const auto before = snapshot_from(local);
    const auto after = snapshot_from(info);
    const auto tracks = local.tracks();
    local = info;
    if (local.tracks_size() == 0) *local.mutable_tracks() = tracks;
    notify_changes(before, after);
  }

  void notify_changes(const ParticipantSnapshot& before, const ParticipantSnapshot& after) {
    if (before.metadata != after.metadata) {
      push(RoomEvent{.type = RoomEventType::participant_metadata_changed, .participant_identity = after.identity,
                     .text = after.metadata});
    }
    if (before.name != after.name) {
      push(RoomEvent{.type = RoomEventType::participant_name_changed, .participant_identity = after.identity,
                     .text = after.name});
    }
    if (!same_permissions(before.permissions, after.permissions)) {
      push(RoomEvent{.type = RoomEventType::participant_permissions_changed, .participant_identity = after.identity});
    }
  }

  void on_participant(const livekit::ParticipantInfo& info) {
    if (info.sid() == local.sid()) {
      on_local(info);
      return;
    }
    auto it = std::find_if(remotes.begin(), remotes.end(), [&](const auto& r) { return r.sid() == info.sid(); });
    if (info.state() == livekit::ParticipantInfo::DISCONNECTED) {
      if (it == remotes.end()) return;
      for (const auto& track : it->tracks()) remote_unpublished(info.identity(), track.sid());
      remotes.erase(it);
      push(RoomEvent{.type = RoomEventType::participant_disconnected, .participant_identity = info.identity(),
                     .reason = reason_from(info.disconnect_reason())});
      return;
    }
    if (it == remotes.end()) {
      remotes.push_back(info);
      push(RoomEvent{.type = RoomEventType::participant_connected, .participant_identity = info.identity()});
      for (const auto& track : info.tracks()) {
        push(RoomEvent{.type = RoomEventType::track_published, .participant_identity = info.identity(),
                       .track_sid = track.sid()});
      }
      return;
    }
    if (info.version() != 0 && info.version() < it->version()) return;
    const auto before = snapshot_from(*it);
    const auto after = snapshot_from(info);
    *it = info;
    notify_changes(before, after);
    for (const auto& track : after.publications) {
      const auto old = std::find_if(before.publications.begin(), before.publications.end(),
                                    [&](const auto& p) { return p.sid == track.sid; });
      if (old == before.publications.end()) {
        push(RoomEvent{.type = RoomEventType::track_published, .participant_identity = info.identity(),
                       .track_sid = track.sid});
      } else if (old->muted != track.muted) {
        push(RoomEvent{.type = track.muted ? RoomEventType::track_muted : RoomEventType::track_unmuted,
                       .participant_identity = info.identity(), .track_sid = track.sid});
      }
    }
    for (const auto& track : before.publications) {
      const bool kept = std::any_of(after.publications.begin(), after.publications.end(),
                                    [&](const auto& p) { return p.sid == track.sid; });
      if (!kept) remote_unpublished(info.identity(), track.sid);
    }
  }

  // A remote publication went away: unsubscribed first when we had its media.
  void remote_unpublished(const std::string& identity, const std::string& sid) {
    if (remote_tracks.erase(sid) > 0) {
      push(RoomEvent{.type = RoomEventType::track_unsubscribed, .participant_identity = identity, .track_sid = sid});
    }
    push(RoomEvent{.type = RoomEventType::track_unpublished, .participant_identity = identity, .track_sid = sid});
  }

  void on_closed(const std::string& reason, bool malformed) {
    std::lock_guard lock(mutex);
    if (state != ConnectionState::connected) return;
    if (malformed) {
      VORN_WARN(kLogTarget, "Leaving the room after a bad signal message", {"reason", reason});
      disconnect(DisconnectReason::unknown_reason, reason);
      return;
    }
    VORN_WARN(kLogTarget, "The signal connection dropped; resuming", {"reason", reason});
    set_state(ConnectionState::reconnecting);
    push(RoomEvent{.type = RoomEventType::reconnecting});
    if (reconnect_thread.joinable()) reconnect_thread.detach();  // a finished earlier attempt
    reconnect_thread = std::thread([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->resume();
    });
  }

  // Runs on the reconnect thread.
  void resume() {
    std::string failure = "could not resume";
    for (int attempt = 0; attempt < kResumeAttempts; ++attempt) {
      std::string sid;
      {
        std::lock_guard lock(mutex);
        // Given up or closed: no further attempt (each is a new signal client).
        if (state != ConnectionState::reconnecting || ending.stop_requested()) return;
        sid = local.sid();
      }
      SignalConnectOptions connect_options;
      connect_options.auto_subscribe = options.auto_subscribe;
      connect_options.resume_sid = sid;
      connect_options.timeout = options.connect_timeout;
      connect_options.abandon = ending.get_token();
      auto opened = SignalClient::connect(url, token, connect_options, handlers());
      if (!opened) {
        failure = opened.error();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kResumePause, [&] { return ending.stop_requested(); });
        continue;
      }
      auto& [client, first] = *opened;
      std::unique_ptr<SignalClient> old;
      bool offer_lost = false;
      {
        std::lock_guard lock(mutex);
        if (state != ConnectionState::reconnecting) return;
        if (first.has_leave() || !first.has_reconnect()) {
          disconnect(first.has_leave() ? reason_from(first.leave().reason()) : DisconnectReason::state_mismatch,
                     "the server refused to resume");
          old = std::move(client);
          return;
        }
        std::lock_guard signal_lock(signal_mutex);
        old = std::move(signal);
        signal = std::move(client);
        set_state(ConnectionState::connected);
        push(RoomEvent{.type = RoomEventType::reconnected});
        // An offer, or its answer, may have gone with the old connection:
        // without a fresh one the publisher would wait for good.
        offer_lost = std::exchange(offer_waiting, false);
        offer_again = false;
      }
      if (offer_lost) {
        if (auto sent = renegotiate_publisher(); !sent) {
          VORN_WARN(kLogTarget, "Could not renegotiate after a resume", {"error", sent.error()});
        }
      }
      return;
    }
    std::lock_guard lock(mutex);
    disconnect(DisconnectReason::signal_close, failure);
  }
};

namespace {

media_bindings::PeerConnectionFactoryPtr factory_of(Room::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  return impl.factory;
}

} // namespace

Room::Room(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Expected<std::shared_ptr<Room>, std::string> Room::connect(const std::string& url, const std::string& token,
                                                                RoomOptions options) {
  // The shared key's derivation runs beside the signalling below; every
  // return waits for it (the future's own wait) and the room only when it is set.
  std::future<core::Expected<void, std::string>> keyed;
  if (options.e2ee && options.e2ee->shared_key) {
    if (!options.e2ee->key_provider) return core::unexpected(std::string("a shared key needs a key provider"));
    keyed = std::async(std::launch::async, [provider = options.e2ee->key_provider,
                                            key = std::move(*options.e2ee->shared_key)]() mutable {
      auto set = provider->set_shared_key(0, key);
      OPENSSL_cleanse(key.data(), key.size());
      return set;
    });
    options.e2ee->shared_key.reset();
  }
  auto impl = std::make_shared<Impl>();
  impl->url = url;
  impl->token = token;
  impl->options = options;
  if (options.e2ee && options.e2ee->key_provider) {
    auto cryptor = media_bindings::DataCryptor::create(options.e2ee->key_provider);
    if (!cryptor) return core::unexpected("data encryption is unavailable: " + cryptor.error());
    impl->data_cryptor = std::move(cryptor).value();
  }
  // Before the join: the server's subscriber offer may follow the join response at once.
  impl->factory = media_bindings::NewStandardFactory(options.factory_options);
  // A give-up ends whatever the connect, or the signal thread for it, waits
  // for. The room outlives this callback: it is declared after it.
  auto end_room_waits = [room = impl.get()] { room->end_waits(); };
  std::optional<std::stop_callback<decltype(end_room_waits)>> give_up;
  give_up.emplace(options.abandon, end_room_waits);
  SignalConnectOptions connect_options;
  connect_options.auto_subscribe = options.auto_subscribe;
  connect_options.timeout = options.connect_timeout;
  connect_options.abandon = options.abandon;
  auto opened = SignalClient::connect(url, token, connect_options, impl->handlers());
  if (!opened) {
    impl->release_media();
    return core::unexpected(opened.error());
  }
  auto& [client, first] = *opened;
  if (!first.has_join()) {
    impl->release_media();
    return core::unexpected(std::string(first.has_leave() ? "the server refused the join" : "no join response"));
  }
  const auto& join = first.join();
  {
    std::lock_guard lock(impl->mutex);
    impl->room_name = join.room().name();
    impl->local = join.participant();
    for (const auto& other : join.other_participants()) impl->remotes.push_back(other);
    impl->state = ConnectionState::connected;
    impl->push(RoomEvent{.type = RoomEventType::connection_state_changed, .state = ConnectionState::connected});
    impl->push(RoomEvent{.type = RoomEventType::connected});
    client->start_pinging(std::chrono::seconds(join.ping_interval()), std::chrono::seconds(join.ping_timeout()));
    std::lock_guard signal_lock(impl->signal_mutex);
    impl->signal = std::move(client);
  }
  auto fail = [&impl, &options](std::string reason) {
    std::unique_ptr<SignalClient> signal;
    std::thread reconnect;
    {
      std::lock_guard lock(impl->mutex);
      impl->state = ConnectionState::disconnected;
      reconnect = std::move(impl->reconnect_thread);
      std::lock_guard signal_lock(impl->signal_mutex);
      // The server has us joined: it hears we left instead of waiting out the
      // ping (a connect given up does not wait for its answer).
      if (impl->signal) impl->signal->leave(options.abandon);
      signal = std::move(impl->signal);
    }
    // Nothing is negotiated any more: the signal thread and a resume under
    // way (a drop before the publisher came up) end at once and are joined.
    impl->end_waits();
    signal.reset();  // waits for the leave to go out
    if (reconnect.joinable()) reconnect.join();
    impl->release_media();
    return core::unexpected(std::move(reason));
  };
  if (options.abandon.stop_requested()) return fail(std::string(kConnectAbandoned));
  if (auto started = impl->start_publisher(); !started) return fail(started.error());
  {
    // A give-up wakes this wait (end_waits).
    std::unique_lock lock(impl->mutex);
    // The server may end the session before our publisher is up (another
    // connect of the same participant took its place): nothing comes after.
    const bool up = impl->changed.wait_for(lock, options.connect_timeout, [&] {
      return impl->publisher_connected || impl->state == ConnectionState::disconnected ||
             options.abandon.stop_requested();
    });
    const bool ended = impl->state == ConnectionState::disconnected;
    if (!up || !impl->publisher_connected || options.abandon.stop_requested()) {
      lock.unlock();
      if (options.abandon.stop_requested()) return fail(std::string(kConnectAbandoned));
      return fail(ended ? "the server ended the session" : "the publisher connection did not come up in time");
    }
  }
  if (keyed.valid()) {
    if (auto set = keyed.get(); !set) return fail("setting the room key: " + set.error());
  }
  // A give-up from here on no longer ends the room's waits (a room handed
  // back must not have them ended); one that came first is seen below.
  give_up.reset();
  if (options.abandon.stop_requested()) return fail(std::string(kConnectAbandoned));
  auto room = std::shared_ptr<Room>(new Room(nullptr));
  room->impl_ = std::move(impl);
  return room;
}

Room::~Room() {
  close();
  impl_->end_waits();
  std::unique_ptr<SignalClient> signal;
  std::thread reconnect;
  {
    std::lock_guard lock(impl_->mutex);
    reconnect = std::move(impl_->reconnect_thread);
  }
  if (reconnect.joinable()) reconnect.join();
  {
    std::lock_guard lock(impl_->mutex);
    std::lock_guard signal_lock(impl_->signal_mutex);
    signal = std::move(impl_->signal);
  }
  signal.reset();
  impl_->release_media();
}

std::optional<RoomEvent> Room::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->events.empty(); })) return std::nullopt;
  auto event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

void Room::close() {
  std::unique_ptr<SignalClient> signal;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == ConnectionState::disconnected) return;
    impl_->disconnect(DisconnectReason::client_initiated, "left the room");
    std::lock_guard signal_lock(impl_->signal_mutex);
    // A room whose connect was given up as it came waits for no answer.
    if (impl_->signal) impl_->signal->leave(impl_->options.abandon);
    signal = std::move(impl_->signal);
  }
  // What the signal thread still negotiates is for nobody now.
  impl_->end_waits();
  signal.reset();  // waits for the leave to go out
}

ConnectionState Room::connection_state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::string Room::room_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->room_name;
}

ParticipantSnapshot Room::local_participant() const {
  std::lock_guard lock(impl_->mutex);
  return snapshot_from(impl_->local);
}

std::vector<ParticipantSnapshot> Room::remote_participants() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ParticipantSnapshot> snapshots;
  for (const auto& remote : impl_->remotes) snapshots.push_back(snapshot_from(remote));
  return snapshots;
}

void Room::set_metadata(const std::string& metadata) {
  livekit::SignalRequest request;
  request.mutable_update_metadata()->set_metadata(metadata);
  impl_->send(request);
}

void Room::set_name(const std::string& name) {
  livekit::SignalRequest request;
  request.mutable_update_metadata()->set_name(name);
  impl_->send(request);
}

core::Expected<TrackPublication, std::string> Room::publish_track(const TrackPublishOptions& options,
                                                                  std::chrono::milliseconds timeout) {
  // Announcing GCM while sending in clear would mislead every subscriber.
  if (options.encrypted && (!impl_->options.e2ee || !impl_->options.e2ee->key_provider)) {
    return core::unexpected(std::string("an encrypted track needs the room's end-to-end encryption"));
  }
  std::unique_lock lock(impl_->mutex);
  if (!impl_->signal || impl_->state != ConnectionState::connected) {
    return core::unexpected(std::string("not connected"));
  }
  const std::string cid = options.track ? options.track->id() : "TR_local_" + std::to_string(impl_->next_cid++);
  livekit::SignalRequest request;
  auto& add = *request.mutable_add_track();
  add.set_cid(cid);
  add.set_name(options.name);
  add.set_type(options.kind == TrackKind::video ? livekit::VIDEO : livekit::AUDIO);
  add.set_source(static_cast<livekit::TrackSource>(options.source));
  add.set_stream(options.stream);
  add.set_disable_dtx(!options.dtx);
  add.set_disable_red(!options.red);
  add.set_width(options.width);
  add.set_height(options.height);
  const bool encrypted = options.encrypted || impl_->options.e2ee.has_value();
  add.set_encryption(encrypted ? livekit::Encryption::GCM : livekit::Encryption::NONE);
  std::vector<SimulcastLayer> layers;
  if (options.kind == TrackKind::video && options.simulcast) {
    layers = simulcast_layers(options.width, options.height, options.max_bitrate_bps, options.max_framerate);
    if (layers.size() < 2) layers.clear();  // one layer goes as a plain encoding
  }
  for (const auto& layer : layers) *add.add_layers() = video_layer_from(layer);
  if (!options.video_codec.empty()) {
    auto& codec = *add.add_simulcast_codecs();
    codec.set_codec(options.video_codec);
    codec.set_cid(cid);
  }
  {
    std::lock_guard signal_lock(impl_->signal_mutex);
    impl_->signal->send(request);
  }
  // A room that ends meanwhile (left, or the server ended the session) gets
  // no answer: its publisher stops waiting then, and lets the room go.
  const bool settled = impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->publish_answers.contains(cid) || impl_->state == ConnectionState::disconnected;
  });
  if (!impl_->publish_answers.contains(cid)) {
    return core::unexpected(std::string(settled ? "not connected" : "no answer to the publication"));
  }
  auto answer = std::move(impl_->publish_answers.at(cid));
  impl_->publish_answers.erase(cid);
  if (!answer || !options.track) return answer;
  const auto pc = impl_->publisher;
  const std::string identity = impl_->local.identity();
  const std::string stream = impl_->local.sid() + "|" + answer->sid;
  lock.unlock();
  if (!pc) return core::unexpected(std::string("not connected"));
  // One encoding, or one per simulcast layer under its rid, lowest first:
  // the offer then carries the layers as a=rid and a=simulcast.
  std::vector<media_bindings::RtpEncoding> encodings;
  for (const auto& layer : layers) {
    media_bindings::RtpEncoding encoding;
    encoding.rid = layer.rid;
    encoding.max_bitrate_bps = layer.max_bitrate_bps;
    encoding.max_framerate = layer.max_framerate;
    encoding.scale_resolution_down_by = layer.scale_down_by;
    encodings.push_back(std::move(encoding));
  }
  if (encodings.empty()) {
    media_bindings::RtpEncoding encoding;
    encoding.max_bitrate_bps = options.max_bitrate_bps;
    if (options.kind == TrackKind::video) encoding.max_framerate = options.max_framerate;
    encodings.push_back(std::move(encoding));
  }
  auto added = pc->add_transceiver(
      *options.track,
      media_bindings::TransceiverInit{media_bindings::TransceiverDirection::send_only, {stream}, encodings});
  if (!added) return core::unexpected("could not add the track: " + added.error().message());
  if (options.kind == TrackKind::video && options.degradation_preference) {
    auto parameters = added->sender().parameters();
    parameters.degradation_preference = options.degradation_preference;
    if (auto set = added->sender().set_parameters(parameters); !set) {
      return core::unexpected("could not set the degradation preference: " + set.error().message());
    }
  }
  if (options.kind == TrackKind::video && !options.video_codec.empty()) {
    // The chosen codec first; the others stay as fallbacks.
    std::vector<media_bindings::CodecCapability> chosen;
    std::vector<media_bindings::CodecCapability> others;
    for (auto& capability : factory_of(*impl_)->sender_capabilities(media_bindings::MediaKind::video)) {
      (core::ascii_iequals(capability.name, options.video_codec) ? chosen : others).push_back(std::move(capability));
    }
    if (chosen.empty()) return core::unexpected("no " + options.video_codec + " encoder");
    chosen.insert(chosen.end(), others.begin(), others.end());
    if (auto preferred = added->set_codec_preferences(chosen); !preferred) {
      return core::unexpected("could not prefer " + options.video_codec + ": " + preferred.error().message());
    }
  }
  auto cryptor = impl_->make_cryptor(media_bindings::CryptorDirection::sender, identity);
  if (!cryptor) return core::unexpected(cryptor.error());
  if (*cryptor) {
    // Never a frame in clear: the cryptor is on before the offer goes out.
    added->sender().set_frame_cryptor(*cryptor, core::ascii_iequals(options.video_codec, "h264")
                                                    ? media_bindings::FrameCodec::h264
                                                    : media_bindings::FrameCodec::vp8);
  }
  {
    std::lock_guard relock(impl_->mutex);
    impl_->local_senders.insert_or_assign(answer->sid, *added);
  }
  if (auto sent = impl_->renegotiate_publisher(); !sent) return core::unexpected(sent.error());
  return answer;
}

core::Expected<TrackPublication, std::string> Room::publish_video(const media_bindings::NativeVideoSource& source,
                                                                  const VideoPublishOptions& options,
                                                                  std::chrono::milliseconds timeout) {
  TrackPublishOptions publish;
  publish.name = options.name;
  publish.kind = TrackKind::video;
  publish.source = options.source;
  publish.encrypted = options.encrypted;
  publish.width = static_cast<std::uint32_t>(source.width());
  publish.height = static_cast<std::uint32_t>(source.height());
  publish.video_codec = options.video_codec;
  publish.max_bitrate_bps = options.max_bitrate_bps;
  publish.max_framerate = options.max_framerate;
  publish.degradation_preference = options.degradation_preference;
  publish.simulcast = options.simulcast;
  publish.track = create_video_track(options.name.empty() ? "video" : options.name, source);
  return publish_track(publish, timeout);
}

core::Expected<void, std::string> Room::unpublish_track(const std::string& sid) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == ConnectionState::disconnected) return core::unexpected(std::string("not connected"));
  }
  switch (impl_->withdraw_local(sid)) {
    case Impl::Withdrawn::not_ours:
      return core::unexpected("no local track " + sid);
    case Impl::Withdrawn::announced_only:
      // No sender, so no offer to change: the server's announcement stays
      // until we leave (LiveKit's protocol withdraws tracks only through SDP).
      return {};
    case Impl::Withdrawn::sender_stopped:
      return impl_->renegotiate_publisher();
  }
  return {};
}

namespace {

std::vector<media_bindings::StatsEntry> stats_of(const media_bindings::PeerConnectionPtr& pc) {
  if (!pc) return {};
  auto stats = media_bindings::wait_result(pc->stats(), kPeerOperationTimeout);
  if (!stats) {
    VORN_WARN(kLogTarget, "No statistics", {"error", stats.error().message()});
    return {};
  }
  return std::move(stats).value();
}

} // namespace

std::vector<media_bindings::StatsEntry> Room::publisher_stats() const {
  std::unique_lock lock(impl_->mutex);
  const auto pc = impl_->publisher;
  lock.unlock();
  return stats_of(pc);
}

std::vector<media_bindings::StatsEntry> Room::subscriber_stats() const {
  std::unique_lock lock(impl_->mutex);
  const auto pc = impl_->subscriber;
  lock.unlock();
  return stats_of(pc);
}

std::vector<media_bindings::StatsEntry> Room::local_track_stats(const std::string& sid) const {
  std::unique_lock lock(impl_->mutex);
  const auto pc = impl_->publisher;
  const auto found = impl_->local_senders.find(sid);
  if (found == impl_->local_senders.end()) return {};
  const auto transceiver = found->second;
  // The kit answers on its signalling thread, whose callbacks take this lock.
  lock.unlock();
  const std::optional<std::string> mid = transceiver.mid();
  if (!mid) return {};
  auto entries = stats_of(pc);
  std::erase_if(entries, [&](const media_bindings::StatsEntry& entry) {
    return entry.type != "outbound-rtp" || entry.members.value("mid", std::string()) != *mid;
  });
  return entries;
}

media_bindings::MediaTrack Room::create_audio_track(const std::string& label,
                                                    const media_bindings::NativeAudioSource& source) {
  return factory_of(*impl_)->create_audio_track(impl_->unique_track_id(label), source);
}

media_bindings::MediaTrack Room::create_video_track(const std::string& label,
                                                    const media_bindings::NativeVideoSource& source) {
  return factory_of(*impl_)->create_video_track(impl_->unique_track_id(label), source);
}

void Room::set_subscribed(const std::string& track_sid, bool subscribed) {
  livekit::SignalRequest request;
  request.mutable_subscription()->add_track_sids(track_sid);
  request.mutable_subscription()->set_subscribe(subscribed);
  if (!subscribed) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->remote_tracks.erase(track_sid) > 0) {
      std::string identity;
      for (const auto& remote : impl_->remotes) {
        for (const auto& track : remote.tracks()) {
          if (track.sid() == track_sid) identity = remote.identity();
        }
      }
      impl_->push(RoomEvent{.type = RoomEventType::track_unsubscribed, .participant_identity = identity,
                            .track_sid = track_sid});
    }
  }
  impl_->send(request);
}

void Room::set_track_settings(const std::string& track_sid, const VideoTrackSettings& settings) {
  livekit::SignalRequest request;
  auto& update = *request.mutable_track_setting();
  update.add_track_sids(track_sid);
  update.set_disabled(settings.disabled);
  update.set_quality(static_cast<livekit::VideoQuality>(settings.quality));
  update.set_width(settings.width);
  update.set_height(settings.height);
  impl_->send(request);
}

std::optional<media_bindings::MediaTrack> Room::remote_track(const std::string& track_sid) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->remote_tracks.find(track_sid);
  if (it == impl_->remote_tracks.end()) return std::nullopt;
  return it->second;
}

void Room::set_track_muted(const std::string& sid, bool muted) {
  livekit::SignalRequest request;
  request.mutable_mute()->set_sid(sid);
  request.mutable_mute()->set_muted(muted);
  std::lock_guard lock(impl_->mutex);
  for (auto& track : *impl_->local.mutable_tracks()) {
    if (track.sid() != sid || track.muted() == muted) continue;
    track.set_muted(muted);
    impl_->push(RoomEvent{.type = muted ? RoomEventType::track_muted : RoomEventType::track_unmuted,
                          .participant_identity = impl_->local.identity(), .track_sid = sid});
  }
  std::lock_guard signal_lock(impl_->signal_mutex);
  if (impl_->signal) impl_->signal->send(request);
}

core::Expected<void, std::string> Room::publish_data(std::span<const std::uint8_t> payload, bool reliable,
                                                     const std::string& topic,
                                                     const std::vector<std::string>& destinations) {
  livekit::DataPacket packet;
  packet.set_kind(reliable ? livekit::DataPacket::RELIABLE : livekit::DataPacket::LOSSY);
  auto& user = *packet.mutable_user();
  user.set_payload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!topic.empty()) user.set_topic(topic);
  for (const auto& identity : destinations) {
    packet.add_destination_identities(identity);
    user.add_destination_identities(identity);
  }
  media_bindings::DataChannelPtr channel;
  std::string identity;
  {
    std::lock_guard lock(impl_->mutex);
    identity = impl_->local.identity();
    packet.set_participant_identity(identity);
    user.set_participant_identity(identity);
    const auto it = impl_->publisher_channels.find(reliable ? kReliableLabel : kLossyLabel);
    if (it != impl_->publisher_channels.end()) channel = it->second;
    if (channel && reliable && impl_->reliable_refused)
      return core::unexpected(std::string("the data channel closed before the packet left"));
  }
  if (!channel) return core::unexpected(std::string("not connected"));
  if (impl_->data_cryptor) {
    // An encrypted room sends nothing in clear: the user packet travels
    // sealed, the routing fields stay outside for the server.
    livekit::EncryptedPacketPayload inner;
    *inner.mutable_user() = std::move(user);
    const std::string plain = encode(inner);
    auto sealed = impl_->data_cryptor->encrypt(
        identity, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    if (!sealed) return core::unexpected("could not encrypt the data packet: " + sealed.error());
    auto& encrypted = *packet.mutable_encrypted_packet();
    encrypted.set_encryption_type(livekit::Encryption::GCM);
    encrypted.set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
    encrypted.set_key_index(sealed->key_index);
    encrypted.set_encrypted_value(std::string(sealed->value.begin(), sealed->value.end()));
  }
  const std::string wire = encode(packet);
  if (!channel->send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()),
                     true)) {
    return core::unexpected(std::string("the data channel is not open or its buffer is full"));
  }
  // Queued is not sent: a refusal the kit has made by now (the channel
  // closing) is this packet's or an earlier one's, and either way this packet
  // does not go. The verdict is not waited for: that would cost every packet
  // two hops between the kit's threads.
  if (channel->refused()) {
    return core::unexpected(std::string("the data channel closed before the packet left"));
  }
  return {};
}

} // namespace vorn::livekit_room
