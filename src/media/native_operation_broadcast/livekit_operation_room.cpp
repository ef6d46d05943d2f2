/*
 * Puts the operation broadcast's room interface on a LiveKit room and provides the connector that
 * joins one. `create_operation_track` has to come before `publish_operation_track`, which
 * publishes the stored track and gives it the sid that `mute` needs to reach the publication.
 * Joining, publishing and closing block, so they run on the runtime's blocking pool, while polling
 * takes events without waiting. Both mutexes guard small pieces of state and are not held across a
 * `co_await`.
 */
#include "media/native_operation_broadcast/livekit_operation_room.h"

#include <mutex>

#include <vorn/media_bindings/audio.h>

namespace vorn::operation_broadcast {

namespace {

namespace lk = livekit_room;

constexpr std::uint32_t kRate = 48'000;
// The two waits equal `kPublishLimit` and `kConnectLimit` on the broadcast's side, 3 s and 8 s, so
// a blocking job is not told to wait longer than the command that started it.
constexpr auto kPublishWait = std::chrono::milliseconds(3'000);
constexpr auto kJoinWait = std::chrono::milliseconds(8'000);

class OperationTrack final : public OperationAudio {
 public:
  OperationTrack(lk::RoomPtr room, std::shared_ptr<media_bindings::NativeAudioSource> source,
                 media_bindings::MediaTrack track)
      : room_(std::move(room)), source_(std::move(source)), track_(std::move(track)) {}

  void mute() override {
    // Disabling the local track works before it is published as well. The publication can be muted
    // only once its sid is known.
    track_.set_enabled(false);
    std::lock_guard lock(mutex_);
    if (!sid_.empty()) room_->set_track_muted(sid_, true);
  }
  void clear_buffered() override { source_->clear_buffer(); }
  std::shared_ptr<media_bindings::NativeAudioSource> native_source() override { return source_; }

  [[nodiscard]] const media_bindings::MediaTrack& track() const { return track_; }
  void published(std::string sid) {
    // The publishing coroutine may store the sid while a shutdown is calling `mute`, hence the
    // lock.
    std::lock_guard lock(mutex_);
    sid_ = std::move(sid);
  }

 private:
  lk::RoomPtr room_;
  std::shared_ptr<media_bindings::NativeAudioSource> source_;
  media_bindings::MediaTrack track_;
  std::mutex mutex_;
  std::string sid_;  // guarded by mutex_
};

// Looks the kind up in the room's present participant list. If the participant or the publication
// is not in it, the answer is false and the broadcast does not play the track.
bool is_audio_track(const lk::Room& room, const std::string& identity, const std::string& sid) {
  for (const auto& participant : room.remote_participants()) {
    if (participant.identity != identity) continue;
    for (const auto& publication : participant.publications) {
      if (publication.sid == sid) return publication.kind == lk::TrackKind::audio;
    }
  }
  return false;
}

class LiveKitOperationRoom final : public OperationRoom {
 public:
  LiveKitOperationRoom(core::Runtime& runtime, lk::RoomPtr room) : runtime_(runtime), room_(std::move(room)) {}

  std::optional<RoomEvent> poll_event(bool& ended) override {
    ended = false;
    for (;;) {
      // A zero wait returns at once when nothing is queued, so the room task can poll from a
      // coroutine without holding up its thread.
      auto event = room_->next_event(std::chrono::milliseconds(0));
      if (!event) {
        // Tested only when the queue is empty, so events still waiting are handed out before the
        // end is reported.
        ended = room_->connection_state() == lk::ConnectionState::disconnected;
        return std::nullopt;
      }
      RoomEvent out;
      out.participant_identity = event->participant_identity;
      out.track_sid = event->track_sid;
      switch (event->type) {
        case lk::RoomEventType::track_subscribed:
          out.kind = RoomEventKind::track_subscribed;
          out.audio = is_audio_track(*room_, event->participant_identity, event->track_sid);
          return out;
        case lk::RoomEventType::track_unsubscribed: out.kind = RoomEventKind::track_unsubscribed; return out;
        case lk::RoomEventType::disconnected: out.kind = RoomEventKind::disconnected; return out;
        case lk::RoomEventType::reconnecting: out.kind = RoomEventKind::reconnecting; return out;
        // Goes on to the next event in the outer loop. Returning nullopt instead would look like
        // an empty queue and leave the remaining events for a later tick.
        default: continue;  // nothing the broadcast acts on
      }
    }
  }

  OperationAudioPtr create_operation_track() override {
    auto source = std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, kRate, 1, 0);
    // The track is created on the same source that the wrapper keeps, so `clear_buffered` and
    // `native_source` act on what feeds the track.
    auto track = std::make_shared<OperationTrack>(room_, source, room_->create_audio_track("operation", *source));
    std::lock_guard lock(mutex_);
    track_ = track;
    return track;
  }

  boost::asio::awaitable<core::Expected<void, std::string>> publish_operation_track() override {
    std::shared_ptr<OperationTrack> track;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the lock ends before the wait below; the local pointer also keeps the
      // track alive until its sid is stored.
      track = track_;
    }
    if (!track) co_return core::unexpected(std::string("no operation track"));
    lk::TrackPublishOptions publish;
    publish.name = "operation";
    publish.kind = lk::TrackKind::audio;
    publish.source = lk::TrackSource::microphone;
    publish.track = track->track();
    auto job = [room = room_, publish] { return room->publish_track(publish, kPublishWait); };
    auto publishing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("publish interrupted"));
    auto published = co_await std::move(publishing);
    if (!published) co_return core::unexpected(std::move(published).error());
    // Reached only after a successful publish. After a failure the sid stays empty and `mute` acts
    // on the local track alone.
    track->published(published->sid);
    co_return core::Expected<void, std::string>{};
  }

  bool may_publish_microphone() override {
    // Reads the permissions as they are at this moment; `activate` asks repeatedly because they
    // can change after the join.
    return lk::may_publish_source(room_->local_participant().permissions, lk::TrackSource::microphone);
  }

  boost::asio::awaitable<void> close() override {
    // The job owns a copy of the room pointer, so the close can run to its end even when the
    // caller stops waiting and drops this object.
    auto job = [room = room_] { room->close(); };
    auto closing = runtime_.run_blocking(std::move(job));
    co_await std::move(closing);
  }

  std::optional<media_bindings::MediaTrack> remote_track(const std::string& track_sid) override {
    return room_->remote_track(track_sid);
  }

 private:
  // Held by reference: the runtime must outlive the room.
  core::Runtime& runtime_;
  lk::RoomPtr room_;
  std::mutex mutex_;
  std::shared_ptr<OperationTrack> track_;  // guarded by mutex_
};

} // namespace

OperationRoomPtr livekit_operation_room(core::Runtime& runtime, livekit_room::RoomPtr room) {
  return std::make_shared<LiveKitOperationRoom>(runtime, std::move(room));
}

namespace {

// Takes its arguments by value so that they live in the coroutine's frame; the connector's lambda
// has already returned when the join is awaited.
boost::asio::awaitable<core::Expected<OperationRoomPtr, std::string>> join_operation_room(
    core::Runtime* runtime, std::string url, std::string token, lk::RoomOptions options) {
  auto job = [url = std::move(url), token = std::move(token), options] { return lk::Room::connect(url, token, options); };
  auto joining = core::run_blocking_or_fail(*runtime, std::move(job), std::string("connect interrupted"));
  auto joined = co_await std::move(joining);
  if (!joined) co_return core::unexpected(std::move(joined).error());
  co_return livekit_operation_room(*runtime, std::move(joined).value());
}

} // namespace

OperationRoomConnector livekit_operation_connector(core::Runtime& runtime, int network_ignore_mask) {
  // The lambda only builds the task: nothing of it is used after it returns.
  return [runtime = &runtime, network_ignore_mask](std::string url, std::string token, bool auto_subscribe) {
    lk::RoomOptions options;
    options.auto_subscribe = auto_subscribe;
    options.connect_timeout = kJoinWait;
    options.factory_options.network_ignore_mask = network_ignore_mask;
    return join_operation_room(runtime, std::move(url), std::move(token), std::move(options));
  };
}

} // namespace vorn::operation_broadcast
