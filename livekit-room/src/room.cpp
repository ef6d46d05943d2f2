#include "vorn/livekit_room/room.h"

#include <algorithm>
#include <map>
#include <thread>

#include "vorn/core/log.h"
#include "vorn/livekit_room/signal_client.h"

namespace vorn::livekit_room {
namespace {

constexpr const char* kLogTarget = "livekit_room::room";
// Resume attempts after a dropped signal socket, and the pause between them.
constexpr int kResumeAttempts = 5;
constexpr std::chrono::milliseconds kResumePause{300};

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

} // namespace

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
  std::string url;
  std::string token;
  RoomOptions options;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<RoomEvent> events;
  ConnectionState state = ConnectionState::disconnected;
  std::string room_name;
  livekit::ParticipantInfo local;
  std::vector<livekit::ParticipantInfo> remotes;  // join order
  std::unique_ptr<SignalClient> signal;
  std::thread reconnect_thread;
  std::uint32_t next_cid = 1;
  // Publish answers by the cid they were asked with.
  std::map<std::string, core::Expected<TrackPublication, std::string>> publish_answers;

  void push(RoomEvent event) {
    events.push_back(std::move(event));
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
    handlers.on_closed = [weak = weak_from_this()](const std::string& reason) {
      if (const auto self = weak.lock()) self->on_closed(reason);
    };
    return handlers;
  }

  void on_message(const livekit::SignalResponse& response) {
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
      default:
        break;
    }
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
      for (const auto& track : it->tracks()) {
        push(RoomEvent{.type = RoomEventType::track_unpublished, .participant_identity = info.identity(),
                       .track_sid = track.sid()});
      }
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
      if (!kept) {
        push(RoomEvent{.type = RoomEventType::track_unpublished, .participant_identity = info.identity(),
                       .track_sid = track.sid});
      }
    }
  }

  void on_closed(const std::string& reason) {
    std::lock_guard lock(mutex);
    if (state != ConnectionState::connected) return;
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
        if (state != ConnectionState::reconnecting) return;
        sid = local.sid();
      }
      SignalConnectOptions connect_options;
      connect_options.auto_subscribe = options.auto_subscribe;
      connect_options.resume_sid = sid;
      connect_options.timeout = options.connect_timeout;
      auto opened = SignalClient::connect(url, token, connect_options, handlers());
      if (!opened) {
        failure = opened.error();
        std::this_thread::sleep_for(kResumePause);
        continue;
      }
      auto& [client, first] = *opened;
      std::unique_ptr<SignalClient> old;
      std::lock_guard lock(mutex);
      if (state != ConnectionState::reconnecting) return;
      if (first.has_leave() || !first.has_reconnect()) {
        disconnect(first.has_leave() ? reason_from(first.leave().reason()) : DisconnectReason::state_mismatch,
                   "the server refused to resume");
        old = std::move(client);
        return;
      }
      old = std::move(signal);
      signal = std::move(client);
      set_state(ConnectionState::connected);
      push(RoomEvent{.type = RoomEventType::reconnected});
      return;
    }
    std::lock_guard lock(mutex);
    disconnect(DisconnectReason::signal_close, failure);
  }
};

Room::Room(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Expected<std::shared_ptr<Room>, std::string> Room::connect(const std::string& url, const std::string& token,
                                                                RoomOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->url = url;
  impl->token = token;
  impl->options = options;
  SignalConnectOptions connect_options;
  connect_options.auto_subscribe = options.auto_subscribe;
  connect_options.timeout = options.connect_timeout;
  auto opened = SignalClient::connect(url, token, connect_options, impl->handlers());
  if (!opened) return core::unexpected(opened.error());
  auto& [client, first] = *opened;
  if (!first.has_join()) {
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
    impl->signal = std::move(client);
  }
  auto room = std::shared_ptr<Room>(new Room(nullptr));
  room->impl_ = std::move(impl);
  return room;
}

Room::~Room() {
  close();
  std::unique_ptr<SignalClient> signal;
  std::thread reconnect;
  {
    std::lock_guard lock(impl_->mutex);
    signal = std::move(impl_->signal);
    reconnect = std::move(impl_->reconnect_thread);
  }
  if (reconnect.joinable()) reconnect.join();
  signal.reset();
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
    if (impl_->signal) impl_->signal->leave();
    impl_->disconnect(DisconnectReason::client_initiated, "left the room");
    signal = std::move(impl_->signal);
  }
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
  std::lock_guard lock(impl_->mutex);
  if (impl_->signal) impl_->signal->send(request);
}

void Room::set_name(const std::string& name) {
  livekit::SignalRequest request;
  request.mutable_update_metadata()->set_name(name);
  std::lock_guard lock(impl_->mutex);
  if (impl_->signal) impl_->signal->send(request);
}

core::Expected<TrackPublication, std::string> Room::publish_track(const TrackPublishOptions& options,
                                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->signal || impl_->state != ConnectionState::connected) {
    return core::unexpected(std::string("not connected"));
  }
  const std::string cid = "TR_local_" + std::to_string(impl_->next_cid++);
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
  add.set_encryption(options.encrypted ? livekit::Encryption::GCM : livekit::Encryption::NONE);
  if (!options.video_codec.empty()) add.add_simulcast_codecs()->set_codec(options.video_codec);
  impl_->signal->send(request);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->publish_answers.contains(cid); })) {
    return core::unexpected(std::string("no answer to the publication"));
  }
  auto answer = std::move(impl_->publish_answers.at(cid));
  impl_->publish_answers.erase(cid);
  return answer;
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
  if (impl_->signal) impl_->signal->send(request);
}

} // namespace vorn::livekit_room
