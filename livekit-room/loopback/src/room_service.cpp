#include "vorn/livekit_room/loopback/room_service.h"

#include "service_state.h"
#include "signal_session.h"

namespace vorn::livekit_room::loopback {

namespace {

template <typename Result>
Result on_service_thread(RoomService::State& state, std::function<Result()> work) {
  std::packaged_task<Result()> task(std::move(work));
  auto result = task.get_future();
  asio::post(state.io, [&task] { task(); });
  return result.get();
}

} // namespace

RoomService::RoomService(RoomServiceOptions options) : state_(std::make_shared<State>(std::move(options))) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Video is relayed encoded, never decoded.
  for (std::size_t i = 0; i < kKitRuntimes; ++i) {
    state_->publisher_strands.push_back(asio::make_strand(state_->kit_callers.get_executor()));
    state_->subscriber_strands.push_back(asio::make_strand(state_->kit_callers.get_executor()));
    state_->factories.push_back(media_bindings::NewStandardFactory(media_bindings::FactoryOptions{
        .network_ignore_mask = state_->options.network_ignore_mask,
        .decode_video = false,
        .relay_parts = media_bindings::relay_factory_parts(kKitQueueThreads)}));
  }
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->accept();
  state_->speaker_timer = std::make_unique<asio::steady_timer>(state_->io, kSpeakerInterval);
  state_->speaker_timer->async_wait([weak = std::weak_ptr<State>(state_)](beast::error_code error) {
    const auto self = weak.lock();
    if (!error && self) self->tick_speakers();
  });
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

RoomService::~RoomService() {
  on_service_thread<void>(*state_, [this] {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    state_->speaker_timer.reset();
    for (const auto& session : state_->held_sessions) session->drop();
    state_->held_sessions.clear();
    for (auto& [name, room] : state_->rooms) {
      for (const auto& participant : room.participants) {
        participant->resume_timer.reset();
        if (participant->session) participant->session->drop();
        participant->session.reset();
      }
    }
    for (auto& [name, room] : state_->rooms) {
      for (const auto& participant : room.participants) participant->close_media();
    }
    state_->rooms.clear();
    state_->forwards.clear();
    // Connections first, then their factory.
    state_->factories.clear();
  });
  // The last kit calls complete into the service's thread.
  state_->kit_callers.join();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RoomService::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RoomService::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RoomService::identities(const std::string& room) const {
  return on_service_thread<std::vector<std::string>>(*state_, [this, &room] {
    std::vector<std::string> names;
    if (const auto it = state_->rooms.find(room); it != state_->rooms.end()) {
      for (const auto& participant : it->second.participants) names.push_back(participant->info.identity());
    }
    return names;
  });
}

std::optional<livekit::ParticipantInfo> RoomService::participant(const std::string& room,
                                                                 const std::string& identity) const {
  return on_service_thread<std::optional<livekit::ParticipantInfo>>(
      *state_, [this, &room, &identity]() -> std::optional<livekit::ParticipantInfo> {
        const auto participant = state_->find(room, identity);
        if (!participant) return std::nullopt;
        return participant->info;
      });
}

bool RoomService::remove_participant(const std::string& room, const std::string& identity) {
  return on_service_thread<bool>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    state_->remove(participant, livekit::PARTICIPANT_REMOVED);
    return true;
  });
}

bool RoomService::set_permissions(const std::string& room, const std::string& identity,
                                  const livekit::ParticipantPermission& permission) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &permission] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    *participant->info.mutable_permission() = permission;
    participant->info.set_version(participant->info.version() + 1);
    state_->broadcast_update(participant, true);
    return true;
  });
}

RelayedFrames RoomService::relayed_frames() const {
  const auto& counts = *state_->relay_counts;
  return RelayedFrames{counts.frames.load(),         counts.with_frame_trailer.load(), counts.audio_frames.load(),
                       counts.audio_hook_ns.load(),   counts.audio_clock_ns.load(),     counts.user_packets.load(),
                       counts.encrypted_packets.load(), counts.audio_clock_ticks.load(), counts.audio_clock_most_ticks.load()};
}

std::optional<RelayedData> RoomService::data_relayed_to(const std::string& room,
                                                        const std::string& identity) const {
  return on_service_thread<std::optional<RelayedData>>(
      *state_, [this, &room, &identity]() -> std::optional<RelayedData> {
        const auto participant = state_->find(room, identity);
        if (!participant) return std::nullopt;
        RelayedData data{.packets = participant->data_packets_queued};
        for (const auto& [label, channel] : participant->subscriber_channels) {
          data.buffered_bytes += channel->buffered_amount();
        }
        return data;
      });
}

std::optional<std::size_t> RoomService::subscriber_transceivers(const std::string& room,
                                                                const std::string& identity) const {
  const auto pc = on_service_thread<media_bindings::PeerConnectionPtr>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    return participant ? participant->subscriber : nullptr;
  });
  // The kit's own call, which waits for its signalling thread: off the service's.
  if (!pc) return std::nullopt;
  return pc->transceivers().size();
}

bool RoomService::unpublish_track(const std::string& room, const std::string& identity,
                                  const std::string& track_sid) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &track_sid] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    const auto& tracks = participant->info.tracks();
    if (std::none_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; })) return false;
    state_->unpublish(participant, track_sid);
    return true;
  });
}

bool RoomService::drop_signal(const std::string& room, const std::string& identity) {
  return on_service_thread<bool>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    if (!participant || !participant->session) return false;
    participant->session->drop();
    return true;
  });
}

bool RoomService::send_raw(const std::string& room, const std::string& identity, const std::string& bytes) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &bytes] {
    const auto participant = state_->find(room, identity);
    if (!participant || !participant->session) return false;
    participant->session->send_bytes(bytes);
    return true;
  });
}

void RoomService::refuse_resumes(bool refuse) { state_->refuse_resumes = refuse; }

void RoomService::hold_audio_clocks(bool hold) {
  on_service_thread<void>(*state_, [this, hold] {
    for (auto& [name, room] : state_->rooms) {
      if (const auto clock = room.audio_clock.lock()) clock->hold(hold);
    }
  });
}

void RoomService::hold(ServiceHold stage) {
  on_service_thread<void>(*state_, [this, stage] { state_->hold = stage; });
}

std::uint64_t RoomService::held() const {
  return on_service_thread<std::uint64_t>(*state_, [this] { return state_->held; });
}

void RoomService::close_room(const std::string& room) {
  on_service_thread<void>(*state_, [this, &room] {
    const auto it = state_->rooms.find(room);
    if (it == state_->rooms.end()) return;
    const auto members = it->second.participants;
    for (const auto& participant : members) state_->remove(participant, livekit::ROOM_DELETED);
    state_->rooms.erase(room);
  });
}

} // namespace vorn::livekit_room::loopback
