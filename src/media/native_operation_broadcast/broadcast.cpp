/*
 * Runs the operation broadcast as three commands and one watching task. `connect` claims a
 * revision, ends the previous broadcast, joins a room and fills the slot; `activate` publishes the
 * track and then taps the microphone; `stop` empties the slot and gives the microphone back. Other
 * commands can run during the waits, so `connect` and `activate` check the revision again before
 * they install anything. Endings share `shut_down_broadcast`, which leaves closing the room to its
 * caller.
 */
#include "media/native_operation_broadcast/broadcast.h"

#include <utility>

namespace vorn::operation_broadcast {

namespace {

using Result = core::Expected<void, std::string>;

Result fail(std::string_view text) { return core::unexpected(std::string(text)); }

// Closes a room waiting at most 3 s; a room that does not close in time is
// left to finish on its own.
boost::asio::awaitable<void> close_room_bounded(core::Clock& clock, OperationRoomPtr room) {
  if (!room) co_return;
  auto closing = room->close();
  auto bounded = core::with_timeout(clock, kRoomCloseLimit, std::move(closing));
  (void)co_await std::move(bounded);
}

// The locked sections live in plain functions: g++ 12 does not reliably end
// a guard's life inside a coroutine before the coroutine's result is taken.
Result install_tap(OperationBroadcast& broadcast, const std::atomic<std::uint64_t>& counter, std::uint64_t revision) {
  auto& shared = *broadcast.voice.shared;
  // The condition goes into `set_tap` instead of being tested beforehand, because a stop or a
  // newer connect may have moved the counter while the track was being published. If revision 5 is
  // activating and its stop raised the counter to 6, the tap is refused and the answer is
  // "Broadcast ended".
  const bool installed = shared.set_tap(BroadcastTap{revision, broadcast.audio}, [&] {
    return !broadcast.ended.load() && !shared.is_closed() && counter.load() == revision;
  });
  return installed ? Result{} : fail(kBroadcastEnded);
}

void play(OperationBroadcast& broadcast, const RoomEvent& event) {
  {
    // The stream is noted before playback starts so that a shutdown has an identity to stop. The
    // lock covers the map alone, not the playback call.
    std::lock_guard lock(broadcast.streams_lock);
    broadcast.remote_streams[event.track_sid] = event.participant_identity;
  }
  broadcast.voice.playback->start_remote_audio(event.participant_identity, event.track_sid, *broadcast.room);
}

void stop_playing(OperationBroadcast& broadcast, const RoomEvent& event) {
  {
    std::lock_guard lock(broadcast.streams_lock);
    // Playback is stopped by identity, not by sid, so every entry of that participant leaves the
    // map with it.
    std::erase_if(broadcast.remote_streams, [&](const auto& entry) { return entry.second == event.participant_identity; });
  }
  broadcast.voice.playback->stop_remote_audio(event.participant_identity);
}

bool stopped(const OperationBroadcast& broadcast) {
  return broadcast.ended.load() || broadcast.voice.shared->is_closed() || !broadcast.voice.connected->load();
}

} // namespace

void shut_down_broadcast(OperationBroadcast& broadcast) {
  // Set first: from here on the condition in `install_tap` fails, and the room task leaves its
  // loop at the next check.
  broadcast.ended.store(true);
  if (broadcast.audio) {
    broadcast.audio->mute();
    broadcast.audio->clear_buffered();
  }
  // Until a stop gives the microphone back, its frames are dropped rather
  // than sent to the voice room.
  if (auto& shared = broadcast.voice.shared) shared->release_tap(broadcast.revision);
  std::map<std::string, std::string> streams;
  {
    std::lock_guard lock(broadcast.streams_lock);
    // Taking the whole map empties it for a second run, which then has no streams to stop, and
    // lets the playback calls happen without the lock.
    streams.swap(broadcast.remote_streams);
  }
  if (broadcast.voice.playback) {
    for (const auto& [sid, identity] : streams) broadcast.voice.playback->stop_remote_audio(identity);
  }
}

boost::asio::awaitable<void> run_operation_broadcast(BroadcastServices services, OperationBroadcastPtr broadcast,
                                                     bool publishing) {
  for (;;) {
    if (stopped(*broadcast)) break;
    bool stream_ended = false;
    bool leave = false;
    // Drains the queued events before sleeping. `stream_ended` tells a queue that is merely empty
    // from a room that is gone.
    while (auto event = broadcast->room->poll_event(stream_ended)) {
      // A reconnect ends the broadcast just as a disconnect does; nothing here resumes it.
      if (event->kind == RoomEventKind::disconnected || event->kind == RoomEventKind::reconnecting) {
        leave = true;
        break;
      }
      if (event->kind == RoomEventKind::track_subscribed && event->audio && !publishing) {
        play(*broadcast, *event);
      } else if (event->kind == RoomEventKind::track_unsubscribed) {
        stop_playing(*broadcast, *event);
      }
    }
    if (leave || stream_ended) break;
    co_await services.clock->sleep_for(kTaskTick);
  }
  // The slot is not emptied here, so a later `stop` with this revision still finds the broadcast
  // and gives the microphone back.
  shut_down_broadcast(*broadcast);
  if (services.emit) services.emit(kEndedEvent, nlohmann::json(broadcast->revision));
  // This close has no time limit, since no command waits for this task.
  co_await broadcast->room->close();
}

OperationBroadcastPtr OperationBroadcasts::current() {
  std::lock_guard lock(slot_lock_);
  return slot_;
}

bool OperationBroadcasts::install(const OperationBroadcastPtr& broadcast, BroadcastVoice& voice,
                                  const BroadcastVoiceShared& shared) {
  std::lock_guard lock(slot_lock_);
  // Joining takes time, so the claim is checked again under the slot lock. If revision 8 arrives
  // while 7 is still joining, the counter reads 8 and 7 is not stored.
  if (revision_.load() != broadcast->revision || voice.generation() != broadcast->generation || shared.is_closed()) {
    return false;
  }
  slot_ = broadcast;
  return true;
}

OperationBroadcastPtr OperationBroadcasts::take_if(std::uint64_t revision, bool any) {
  std::lock_guard lock(slot_lock_);
  if (!slot_ || (!any && slot_->revision != revision)) return nullptr;
  // Whoever takes the broadcast out of the slot is the one to shut it down; an overlapping caller
  // gets null.
  return std::exchange(slot_, nullptr);
}

boost::asio::awaitable<Result> OperationBroadcasts::connect(BroadcastServices services, std::uint64_t generation,
                                                            std::uint64_t revision, std::string url,
                                                            std::string token, bool publishing) {
  core::Clock& clock = *services.clock;
  std::uint64_t previous = revision_.load();
  // A failed exchange reloads `previous`, so the loop ends with this revision stored or with one
  // at least as high found. From 4, revision 6 is stored and `previous` stays 4; a second connect
  // with 6 reads 6 and is cancelled. A connect that fails further down has still used up its
  // revision.
  while (previous < revision && !revision_.compare_exchange_weak(previous, revision)) {
  }
  if (previous >= revision) co_return fail(kBroadcastCancelled);

  auto handles = services.voice ? services.voice->session_for_broadcast(generation) : std::nullopt;
  if (!handles) co_return fail(kVoiceSessionEnded);
  if (!handles->connected->load()) co_return fail(kVoiceSessionDisconnected);

  if (auto replaced = take_if(0, /*any=*/true)) {
    shut_down_broadcast(*replaced);
    // Bounded like a stop's close: a room that hangs must not hold the
    // connect (and the user's next broadcast) forever.
    co_await close_room_bounded(clock, replaced->room);
  }

  auto connecting = services.connect(std::move(url), std::move(token), /*auto_subscribe=*/!publishing);
  auto bounded = core::with_timeout(clock, kConnectLimit, std::move(connecting));
  auto connected = co_await std::move(bounded);
  // The outer result is empty on a timeout, the inner one when the connector failed. The
  // connector's own error text is replaced by a fixed one.
  if (!connected) co_return fail(kConnectionTimedOut);
  if (!*connected) co_return fail(kConnectionFailed);

  auto broadcast = std::make_shared<OperationBroadcast>();
  broadcast->room = std::move(**connected);
  broadcast->voice = *handles;
  // Created for a listener too, but it reaches the room only when `activate` publishes it.
  broadcast->audio = broadcast->room->create_operation_track();
  broadcast->revision = revision;
  broadcast->generation = generation;

  if (!install(broadcast, *services.voice, *handles->shared)) {
    // This broadcast never reached the slot, so no `stop` could find it; its room has to be closed
    // here.
    shut_down_broadcast(*broadcast);
    co_await close_room_bounded(clock, broadcast->room);
    co_return fail(kBroadcastCancelled);
  }
  (void)services.runtime->spawn(run_operation_broadcast(services, broadcast, publishing));
  co_return Result{};
}

boost::asio::awaitable<Result> OperationBroadcasts::activate(BroadcastServices services, std::uint64_t generation,
                                                             std::uint64_t revision) {
  core::Clock& clock = *services.clock;
  OperationBroadcastPtr broadcast = current();
  if (!broadcast || broadcast->generation != generation || broadcast->revision != revision) {
    co_return fail(kBroadcastEnded);
  }
  auto& shared = *broadcast->voice.shared;
  // Thirty tries 100 ms apart give the unmute and the publish permission about 3 s to arrive.
  // Running out of tries is no error in itself: mute and deafen are tested again below, and a
  // missing permission is left to the publish to refuse.
  for (int attempt = 0; attempt < kPermissionAttempts; ++attempt) {
    if (broadcast->ended.load() || shared.is_closed()) co_return fail(kBroadcastEnded);
    if (!shared.is_muted() && !shared.is_deafened() && broadcast->room->may_publish_microphone()) break;
    co_await clock.sleep_for(kPermissionPoll);
  }
  if (shared.is_muted() || shared.is_deafened()) co_return fail(kMicrophoneUnavailable);

  auto publishing = broadcast->room->publish_operation_track();
  auto bounded = core::with_timeout(clock, kPublishLimit, std::move(publishing));
  auto published = co_await std::move(bounded);
  if (!published) co_return fail(kConnectionTimedOut);
  if (!*published) co_return fail(kMicrophoneUnavailable);

  // The tap comes last, so microphone frames are diverted only once the track is published.
  co_return install_tap(*broadcast, revision_, revision);
}

boost::asio::awaitable<Result> OperationBroadcasts::stop(BroadcastServices services, std::uint64_t revision,
                                                         bool resume_main) {
  // Moves the counter only if this revision is still the newest. Stopping 5 at 5 makes it 6, which
  // cancels a connect for 5 still joining and requires at least 7 from the next one; stopping 5 at
  // 8 leaves 8 alone.
  std::uint64_t expected = revision;
  (void)revision_.compare_exchange_strong(expected, revision + 1);
  auto broadcast = take_if(revision, /*any=*/false);
  if (!broadcast) {
    // A connect that replaced a broadcast and then failed left the
    // microphone held with nothing to give it back: do it here.
    if (services.voice) {
      const std::uint64_t generation = services.voice->generation();
      if (auto handles = services.voice->session_for_broadcast(generation)) {
        // A held microphone that has a tap belongs to a running broadcast and is left as it is.
        if (handles->shared->is_mic_held() && !handles->shared->has_tap()) {
          (void)services.voice->set_mic_published(generation, resume_main);
        }
      }
    }
    co_return Result{};
  }
  shut_down_broadcast(*broadcast);
  // Done before the close, so a slow room does not delay the microphone by up to 3 s. The
  // generation is the broadcast's own, not the session's current one.
  if (services.voice) (void)services.voice->set_mic_published(broadcast->generation, resume_main);
  co_await close_room_bounded(*services.clock, broadcast->room);
  co_return Result{};
}

} // namespace vorn::operation_broadcast
