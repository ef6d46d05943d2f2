/*
 * Joins, runs and ends native voice sessions, each named by a generation number that only grows. A
 * join raises the generation, which cancels older joins, and silences the current session; then,
 * under the join lock, it tears that session down, connects a room, publishes the microphone and
 * starts the audio thread and the room's event loop. The controls go through `with_session`, which
 * refuses a generation that is no longer current. Session, event loop and audio thread share their
 * state through shared pointers, and `ended` marks a session as over for the loop and the
 * controls. Blocking room work runs on the runtime's blocking pool.
 */
#include "voice/native_voice/manager.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stop_token>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <vorn/core/log.h>
#include <vorn/core/race.h>

#include "voice/audio_devices.h"
#include "voice/separate_outputs.h"

namespace vorn {

namespace lk = livekit_room;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMicrophoneRate = 48'000;
constexpr const char* kMicrophoneTrackName = "microphone";
// Longest single wait for a room event. It also bounds how late the event loop notices `ended` in
// a quiet room, since the loop reads that flag between waits.
constexpr auto kRoomEventWait = 200ms;
// A generation raise wakes waiters through the notifier; this poll only
// covers a raise that lands between a waiter's read and its registration.
constexpr auto kGenerationPoll = 50ms;
// Our room client must not give up before the setup deadline does.
constexpr auto kRoomClientConnectLimit = 30s;

void emit(const VoiceContext& context, NativeVoiceEvent event) {
  emit_native_voice_event(context.emitter, context.phase_log(), std::move(event));
}

// Copies the sid under its lock, because a restoration can replace it while a control call reads
// it. An empty sid means there is no publication to address yet, as during a restoration.
std::string sid_of(MicrophonePublication& pub) {
  std::lock_guard lock(pub.sid_mutex);
  return pub.sid;
}

// Hands out a copy, so the caller can switch the track without holding `sid_mutex`. That mutex
// guards the track and its sid together because a restoration replaces both.
media_bindings::MediaTrack microphone_track(MicrophonePublication& pub) {
  std::lock_guard lock(pub.sid_mutex);
  return pub.track;
}

// Mutes or unmutes the microphone track; a muted track also drops what its
// source still queues and is announced muted to the room.
void switch_microphone(MicrophonePublication& pub, lk::Room* room, bool muted) {
  // The track is switched off before the buffer is cleared, so samples that arrive between the two
  // steps are not sent either.
  microphone_track(pub).set_enabled(!muted);
  if (muted) pub.source->clear_buffer();
  const auto sid = sid_of(pub);
  // Callers pass a null room to silence the track without telling the room: join and leave do so
  // for a session that is ending, and the event loop when the publishing right is gone. With an
  // empty sid there is nothing published to announce, and the switch stays local.
  if (room != nullptr && !sid.empty()) room->set_track_muted(sid, muted);
}

bool is_stream_source(lk::TrackSource source) { return source == lk::TrackSource::screen_share_audio; }

// An empty identity matches every participant, and the sid alone then decides. The returned pair
// holds copies, so it stays valid after the participant leaves but does not follow later changes.
std::optional<std::pair<lk::ParticipantSnapshot, lk::TrackPublication>> find_remote_publication(
    const lk::Room& room, const std::string& identity, const std::string& sid) {
  for (auto& participant : room.remote_participants()) {
    if (!identity.empty() && participant.identity != identity) continue;
    for (auto& publication : participant.publications) {
      if (publication.sid == sid) return std::pair{participant, publication};
    }
  }
  return std::nullopt;
}

// Waits on a timer of the coroutine's own executor, not on the context's clock, so the generation
// poll does not depend on which clock the context was given.
boost::asio::awaitable<void> short_sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Closes the room on the blocking pool, waiting at most `limit`.
boost::asio::awaitable<void> close_room(const VoiceContext& context, lk::RoomPtr room, std::chrono::seconds limit) {
  if (!room) co_return;
  // The job holds its own reference to the room, so a close that outlasts the limit still works on
  // a live room after the waiting coroutine has gone on.
  auto job = [room] { room->close(); };
  auto closing = context.runtime->run_blocking(std::move(job));
  auto pending = core::with_timeout(*context.clock, limit, std::move(closing));
  (void)co_await std::move(pending);
}

// A room its join gives up (a setup that failed, or a join left meanwhile) is
// gone within a failed setup's close: the close ends the publication's wait,
// whose job holds the room until then (`job_ended` closes with the job), and
// the last holds (the room, and the track made on its factory) go on the
// blocking pool, where the room's end joins its threads.
boost::asio::awaitable<void> give_up_room(const VoiceContext& context, lk::RoomPtr room,
                                          std::shared_ptr<MicrophonePublication> publication,
                                          core::ReplyReceiver<bool> job_ended) {
  // One point in time limits all three steps. If the limit were 5 s and the close took 3 s, the
  // wait for the job's end and the release would share the remaining 2 s instead of starting 5 s
  // each.
  const auto until = context.clock->now() + kFailedRoomCloseLimit;
  co_await close_room(context, room, kFailedRoomCloseLimit);
  auto ended = job_ended.receive();
  auto ended_limit = context.clock->sleep_until(until);
  auto pending_end = core::race(std::move(ended), std::move(ended_limit));
  (void)co_await std::move(pending_end);
  // The publication goes before the room, so the track is let go while the factory it was made on
  // still exists. Moving both into the job leaves no reference behind in this coroutine.
  auto let_go = [room = std::move(room), publication = std::move(publication)]() mutable {
    publication.reset();
    room.reset();
  };
  auto releasing = context.runtime->run_blocking(std::move(let_go));
  // The difference turns negative once the earlier steps have used up the time, so it is clamped
  // to a zero wait.
  const auto left = std::max<core::Clock::duration>(until - context.clock->now(), core::Clock::duration::zero());
  auto pending_release = core::with_timeout(*context.clock, left, std::move(releasing));
  (void)co_await std::move(pending_release);
}

// What the event loop works on. The loop takes it by value, so these shared pointers keep the room
// and the shared state alive for it even after the manager has emptied its slot and teardown is
// waiting for the loop to end.
struct RoomTaskState {
  VoiceContext context;
  lk::RoomPtr room;
  std::shared_ptr<VoiceOutputShared> shared;
  std::shared_ptr<IncomingVoices> voices;
  std::shared_ptr<RemoteVoiceTasks> tasks;
  // The same flag as the session's: the event loop writes it and `status` reads it.
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<MicrophonePublication> publication;
  std::shared_ptr<NativeVideoState> video;
  native_video::RemoteVideoPtr remote_video;
  native_video::WatchRoomPtr watch_room;
};

// The watch decides every remote subscription, voices included.
void apply_watch(const RoomTaskState& st) { st.remote_video->apply_subscriptions(*st.watch_room); }

// Both steps read the participants' metadata, so this runs when the connection comes up and when
// someone arrives, leaves or changes metadata. Events that touch only tracks or names send the
// snapshot alone.
void refresh(const RoomTaskState& st) {
  sync_separate_output_peers(*st.room, *st.shared);
  emit_room_snapshot(st.context, *st.room, *st.shared);
}

void emit_state(const RoomTaskState& st, const char* state, std::optional<std::string> reason = std::nullopt) {
  emit(st.context, NativeVoiceEvent::state(st.shared->generation, state, std::move(reason)));
}

// The event carries only ids, so the publication is looked up again. It can be gone by the time
// the event is handled, and video tracks are not for the mixer; in both cases nothing is started.
void start_remote_voice(const RoomTaskState& st, const lk::RoomEvent& event) {
  auto found = find_remote_publication(*st.room, event.participant_identity, event.track_sid);
  if (!found || found->second.kind != lk::TrackKind::audio) return;
  auto track = st.room->remote_track(event.track_sid);
  if (!track) return;
  const auto& [participant, publication] = *found;
  const auto& key = participant.identity;
  // An identity can carry a suffix for a second connection. A microphone track of `u7` counts as a
  // person, while one of `u7:media` or `u7:screen` does not, whatever source it declares.
  const bool person = publication.source == lk::TrackSource::microphone && !key.ends_with(":media") &&
                      !key.ends_with(":screen");
  pump_remote_audio(std::move(*track), publication.sid, key, person, is_stream_source(publication.source), st.voices,
                    st.tasks, st.shared);
}

void stop_participant_voices(const RoomTaskState& st, const std::string& identity) {
  std::vector<std::string> sources;
  {
    // The ids are collected first and the voices stopped after the lock is released, because
    // `stop_remote_voice` is given the same list and must not change it while it is walked. Stream
    // voices are passed over here; the track events stop those by sid.
    std::lock_guard lock(st.voices->mutex);
    for (const auto& voice : st.voices->voices) {
      if (voice.identity == identity && !voice.stream) sources.push_back(voice.source_id);
    }
  }
  for (const auto& source : sources) stop_remote_voice(source, *st.voices, *st.tasks);
}

// The snapshot's speaking flags and the speakers event share one list.
void note_speakers(const RoomTaskState& st, const std::vector<std::string>& speakers) {
  {
    std::lock_guard lock(st.shared->speakers_mutex);
    st.shared->speakers = speakers;
  }
  emit(st.context, NativeVoiceEvent::speakers(st.shared->generation, speakers));
}

// Only a disconnected event gives `end`, which sends the loop on to its cleanup.
enum class Next { go_on, end };

// The loop awaits this before it asks for the next event, so events are handled one at a time and
// in order. A microphone restoration in here therefore holds back the events behind it until it
// succeeds, fails or times out.
boost::asio::awaitable<Next> handle_room_event(const RoomTaskState& st, const lk::RoomEvent& event) {
  using T = lk::RoomEventType;
  switch (event.type) {
    case T::connected:
      st.connected->store(true);
      emit_state(st, "connected");
      refresh(st);
      break;
    case T::reconnecting:
      st.connected->store(false);
      emit_state(st, "reconnecting");
      break;
    case T::reconnected:
      st.connected->store(true);
      // The microphone is put back before the page hears "connected", so the state and the
      // snapshot that follow describe a finished reconnection. The voice state is sent again at
      // the end even if nothing changed, because `publish_voice_state` raises the dirty flag
      // itself.
      co_await restore_microphone_publication(st.context, st.publication, st.room, st.shared);
      emit_state(st, "connected");
      refresh(st);
      publish_voice_state(*st.room, *st.shared);
      break;
    case T::disconnected:
      // Lowering the flag here also keeps the loop's cleanup from reporting "disconnected" a
      // second time, since that report needs the flag to be still up.
      st.connected->store(false);
      emit_state(st, "disconnected", std::string(lk::disconnect_reason_name(event.reason)));
      co_return Next::end;
    case T::connection_state_changed:
      // This event only lowers the flag. Raising it is left to the connected and reconnected
      // events, which do the rest of the work that belongs to a working connection.
      if (event.state == lk::ConnectionState::reconnecting) st.connected->store(false);
      VORN_DEBUG(kVoiceLogTarget, "native voice: connection state",
                 {"state", event.state == lk::ConnectionState::connected      ? "connected"
                           : event.state == lk::ConnectionState::reconnecting ? "reconnecting"
                                                                              : "disconnected"});
      break;
    case T::participant_connected:
    case T::participant_metadata_changed: refresh(st); break;
    case T::participant_disconnected:
      stop_participant_voices(st, event.participant_identity);
      st.remote_video->drop_missing_readers(*st.watch_room);
      refresh(st);
      break;
    case T::local_track_published:
    case T::participant_name_changed: emit_room_snapshot(st.context, *st.room, *st.shared); break;
    case T::local_track_unpublished:
      // Only the loss of the publication being followed calls for a restoration. The end of a
      // screen share, or a late event for a microphone sid that has already been replaced, does
      // not match and must not publish the microphone again.
      if (event.track_sid == sid_of(*st.publication)) {
        co_await restore_microphone_publication(st.context, st.publication, st.room, st.shared);
      }
      emit_room_snapshot(st.context, *st.room, *st.shared);
      break;
    case T::track_subscribed:
      start_remote_voice(st, event);
      apply_watch(st);
      break;
    case T::track_unsubscribed:
      // The event does not say who uses the track, so its sid is offered in turn to the video
      // tasks, the voices and the video readers.
      native_video::abort_named_task(*st.video->share, event.track_sid);
      stop_remote_voice(event.track_sid, *st.voices, *st.tasks);
      st.remote_video->abort_reader(event.track_sid);
      apply_watch(st);
      break;
    case T::track_published:
      // Without automatic subscription a track published after our join is
      // only received when the watch asks for it.
      apply_watch(st);
      emit_room_snapshot(st.context, *st.room, *st.shared);
      break;
    case T::track_muted:
    case T::track_unmuted:
      apply_watch(st);
      emit_room_snapshot(st.context, *st.room, *st.shared);
      break;
    case T::track_unpublished:
      native_video::abort_named_task(*st.video->share, event.track_sid);
      stop_remote_voice(event.track_sid, *st.voices, *st.tasks);
      st.remote_video->abort_reader(event.track_sid);
      apply_watch(st);
      emit_room_snapshot(st.context, *st.room, *st.shared);
      break;
    case T::participant_permissions_changed:
      if (event.participant_identity == st.room->local_participant().identity) {
        // With the right in place, the restoration either switches a surviving publication to what
        // the user's muted and deafened flags ask for or publishes a new track when none is left.
        if (room_has_microphone_track(*st.room)) {
          co_await restore_microphone_publication(st.context, st.publication, st.room, st.shared);
        } else {
          // The server took the right away: silent, while the user's own
          // muted state stays what it was.
          switch_microphone(*st.publication, nullptr, true);
        }
      }
      break;
    case T::active_speakers_changed: note_speakers(st, event.speakers); break;
    case T::data_received: break;
    case T::library_missing:
      // The page shows the room's errors: the user learns why video does not
      // decode or media does not flow.
      VORN_WARN(kVoiceLogTarget, "native voice: a library this room's media needs is missing", {"reason", event.text});
      emit(st.context, NativeVoiceEvent::error(st.shared->generation, "room", event.text));
      break;
  }
  co_return Next::go_on;
}

boost::asio::awaitable<void> run_voice_room_events(RoomTaskState st) {
  for (;;) {
    // Read before the wait and again after it. A join or leave can end the session while the job
    // waits for an event, and handling that event would start voices or send states for a session
    // already given up.
    if (st.shared->ended.load()) break;
    auto room = st.room;
    auto job = [room] { return room->next_event(kRoomEventWait); };
    auto next = st.context.runtime->run_blocking(std::move(job));
    auto event = co_await std::move(next);
    if (st.shared->ended.load()) break;
    if (!event) {
      // No event means either a quiet room or a finished one. Only the connection state tells them
      // apart, and without this check the loop would keep polling a closed room until `ended` is
      // set.
      if (room->connection_state() == lk::ConnectionState::disconnected) break;
      continue;
    }
    if (co_await handle_room_event(st, *event) == Next::end) break;
  }
  // Reports an end that nothing else has reported. After a disconnected event the flag is already
  // down, and after a join or leave `ended` is already set, so neither case sends a second state
  // here.
  if (st.connected->exchange(false) && !st.shared->ended.load()) {
    emit_state(st, "disconnected", std::string(lk::disconnect_reason_name(lk::DisconnectReason::signal_close)));
  }
  // The loop can end by itself or because of a teardown, and both clean up the same shared state
  // in whichever order they come. Each step works on lists under their mutex and empties them, so
  // the later one finds nothing left to abort.
  st.shared->ended.store(true);
  close_video_state(*st.video);
  st.remote_video->close();
  {
    std::lock_guard lock(st.tasks->mutex);
    for (auto& [source, task] : st.tasks->tasks) task.abort->store(true);
    st.tasks->tasks.clear();
  }
  {
    std::lock_guard lock(st.voices->mutex);
    st.voices->voices.clear();
  }
  auto shared = st.shared;
  auto job = [shared] { close_separate_outputs(*shared); };
  auto closing = st.context.runtime->run_blocking(std::move(job));
  co_await std::move(closing);
}

// Takes the session by value, after the caller has moved it out of the slot, so no control can
// reach it any more. The order matters: the audio thread is joined before the outputs and voices
// it was given are closed and cleared, and the event loop is waited for only after the room is
// closed.
boost::asio::awaitable<void> teardown_voice_session(VoiceContext context, VoiceSession session) {
  session.shared->ended.store(true);
  if (session.video) close_video_state(*session.video);
  if (session.remote_video) session.remote_video->close();
  // Can be empty: `set_devices` and `restart_audio` take the thread out of the session until
  // `install_audio_thread` brings its replacement.
  if (session.audio) {
    // The job owns the handle through this shared pointer, so the handle lives as long as the join
    // on the pool takes.
    auto handle = std::make_shared<AudioThreadHandle>(std::move(*session.audio));
    auto job = [handle] { handle->stop_and_join(); };
    auto stopping = context.runtime->run_blocking(std::move(job));
    co_await std::move(stopping);
  }
  auto shared = session.shared;
  auto close_job = [shared] { close_separate_outputs(*shared); };
  auto closing = context.runtime->run_blocking(std::move(close_job));
  co_await std::move(closing);
  {
    std::lock_guard lock(session.remote_tasks->mutex);
    for (auto& [source, task] : session.remote_tasks->tasks) task.abort->store(true);
    session.remote_tasks->tasks.clear();
  }
  {
    std::lock_guard lock(session.voices->mutex);
    session.voices->voices.clear();
  }
  co_await close_room(context, session.room, kRoomCloseLimit);
  // Since `ended` is set and the room is closed, the loop normally leaves after its current wait.
  // One that is still busy past the limit is cancelled, so that a stuck event cannot hold up the
  // next join, which waits for this teardown.
  if (session.room_task) {
    auto joining = session.room_task->join();
    auto pending_ended = core::with_timeout(*context.clock, kRoomTaskLimit, std::move(joining));
    auto ended = co_await std::move(pending_ended);
    if (!ended) {
      VORN_WARN(kVoiceLogTarget, "native voice: event loop did not end after close");
      session.room_task->cancel();
    }
  }
  context.phase_log().set_phase(session.generation, "torn down", "");
}

// The room's frame encryption: one key shared by everyone in the room, its
// bytes exactly as the interface gave them, with LiveKit's room defaults
// (ratchet window 16, no failure limit, ring of 16, LiveKit's salt). The key
// is set apart, by the room's connect: until it is, frames are dropped, never
// sent or taken in the clear.
core::Expected<std::shared_ptr<media_bindings::KeyProvider>, std::string> shared_key_provider(
    std::shared_ptr<media_bindings::KeyDerivationCache> derivations) {
  auto provider_options = media_bindings::room_key_provider_options();
  provider_options.shared_key = true;
  provider_options.ratchet_window_size = 16;
  provider_options.failure_tolerance = -1;
  provider_options.key_ring_size = 16;
  return media_bindings::KeyProvider::create(std::move(provider_options), {}, std::move(derivations));
}

// The key's bytes for the room client to set at index 0 as it connects.
std::vector<std::uint8_t> room_key_bytes(const std::string& key) { return {key.begin(), key.end()}; }

core::Expected<lk::RoomPtr, std::string> connect_room(const RoomConnector& connector, const std::string& url,
                                                      const std::string& token, const lk::RoomOptions& options) {
  if (connector) return connector(url, token, options);
  return lk::Room::connect(url, token, options);
}

} // namespace

// A context without a log of its own writes to the one shared by the process.
VoicePhaseLog& VoiceContext::phase_log() const { return phase != nullptr ? *phase : process_voice_phase(); }

// Writes an unset device as "default": with no input chosen and the output `hw:1`, the detail
// reads `input=default output=hw:1`.
std::string join_phase_detail(const NativeVoiceJoinOptions& options) {
  return fmt::format("input={} output={}", options.input_device.value_or("default"),
                     options.output_device.value_or("default"));
}

// Answers about the right, not about a track: true when the local participant's permissions allow
// publishing from the microphone, whether or not anything is published at the moment.
bool room_has_microphone_track(const lk::Room& room) {
  return lk::may_publish_source(room.local_participant().permissions, lk::TrackSource::microphone);
}

void publish_voice_state(lk::Room& room, VoiceOutputShared& shared) {
  // Several threads may call this, but one sends at a time. The flag is raised before the attempt
  // to become the sender, so a caller that finds another one at work can leave at once and rely on
  // it to pick up the change.
  shared.state_dirty.store(true);
  for (;;) {
    bool idle = false;
    if (!shared.publishing.compare_exchange_strong(idle, true)) return;
    // Our room client sends the update without waiting for the server, so
    // the publication never outlasts its 10 s limit.
    while (shared.state_dirty.exchange(false)) room.set_metadata(voice_state_json(shared));
    shared.publishing.store(false);
    // Closes the gap between the loop's last look and the release. Say A has seen a clean flag but
    // still holds `publishing`; B raises the flag, fails the exchange and leaves. A then sees the
    // flag here and goes round again; otherwise B's change would stay unsent until the next call.
    if (!shared.state_dirty.load()) return;
  }
}

boost::asio::awaitable<void> restore_microphone_publication(VoiceContext context,
                                                            std::shared_ptr<MicrophonePublication> pub,
                                                            lk::RoomPtr room,
                                                            std::shared_ptr<VoiceOutputShared> shared) {
  // One restoration at a time. A second caller waits here and then finds the publication the first
  // one made, so it takes the branch for a live publication instead of publishing another
  // microphone. The conditions are tested after the lock because they may have changed during the
  // wait.
  auto guard = co_await pub->restore_lock.lock();
  if (shared->ended.load() || room->connection_state() != lk::ConnectionState::connected ||
      !room_has_microphone_track(*room)) {
    co_return;
  }
  for (const auto& publication : room->local_participant().publications) {
    if (publication.source != lk::TrackSource::microphone) continue;
    // Still published (a permission came back without the server taking
    // the track down, or a restoration that outlived its wait went through):
    // the track must not stay silenced, and its publication is the one to follow.
    {
      std::lock_guard lock(pub->sid_mutex);
      pub->sid = publication.sid;
    }
    const bool silent = shared->muted.load() || shared->deafened.load();
    switch_microphone(*pub, room.get(), silent);
    co_return;
  }
  // The old track is silenced and the source emptied before the swap. Both tracks read the same
  // source, so samples queued before the interruption would otherwise be heard on the new one.
  microphone_track(*pub).set_enabled(false);
  shared->mic_epoch.fetch_add(1);
  pub->source->clear_buffer();
  // A fresh track of a new id on the same source: the kit keeps the
  // withdrawn sender (named by the old track's id) in the connection, and a
  // second sender under that id is given a random one, which the server
  // cannot match to the publication it announced for the track.
  auto options = pub->options;
  // The count is raised before it is used: the join's track is `microphone`, and restorations make
  // `microphone-1`, `microphone-2` and so on, so no id comes twice within a session.
  options.track =
      room->create_audio_track(fmt::format("{}-{}", pub->track_name, ++pub->restorations), *pub->source);
  // The new track stays silent until it is published and the user's flags have been read again
  // below, so nothing is heard from someone who muted in the meantime.
  options.track->set_enabled(false);
  {
    std::lock_guard lock(pub->sid_mutex);
    // Track and sid change under one lock. From here until the publish succeeds, a mute or unmute
    // reaches the new track but finds no sid, so it is not announced to the room.
    pub->track = *options.track;
    pub->sid.clear();
  }
  pub->options.track = options.track;
  auto job = [room, options] { return room->publish_track(options, kMicrophoneRestoreLimit); };
  auto publishing = context.runtime->run_blocking(std::move(job));
  // The limit is applied twice: `publish_track` keeps it for itself, and this wait covers the
  // whole job by the context's clock.
  auto pending_published = core::with_timeout(*context.clock, kMicrophoneRestoreLimit, std::move(publishing));
  auto published = co_await std::move(pending_published);
  // An empty result is the timeout, an inner one without a value is the publish error. In both
  // cases the track stays disabled and the sid empty, and a later reconnection or permission
  // change tries again.
  if (!published || !*published) {
    const std::string result = !published ? std::string("timed out") : published->error();
    VORN_WARN(kVoiceLogTarget, "native voice: microphone restoration failed", {"result", result});
    co_return;
  }
  {
    std::lock_guard lock(pub->sid_mutex);
    pub->sid = (*published)->sid;
  }
  pub->source->clear_buffer();
  // Everything is read afresh because the publish may have taken seconds. A mute made during that
  // time could not be announced for want of a sid; this switch now applies and announces it.
  const bool silent = shared->ended.load() || !room_has_microphone_track(*room) || shared->muted.load() ||
                      shared->deafened.load();
  switch_microphone(*pub, room.get(), silent);
  context.phase_log().breadcrumb(shared->generation, "microphone publication restored");
}

void emit_room_snapshot(const VoiceContext& context, const lk::Room& room, VoiceOutputShared& shared) {
  auto enabled = [](const lk::ParticipantSnapshot& p, lk::TrackSource source) {
    return std::ranges::any_of(p.publications,
                               [&](const lk::TrackPublication& t) { return t.source == source && !t.muted; });
  };
  // Cuts an identity at its first colon: `u7:screen` gives `u7`. Without a colon `find` returns
  // npos and the whole identity is kept.
  auto base = [](const std::string& identity) { return identity.substr(0, identity.find(':')); };
  std::set<std::string> speaking;
  {
    std::lock_guard lock(shared.speakers_mutex);
    speaking.insert(shared.speakers.begin(), shared.speakers.end());
  }
  std::vector<VoiceParticipant> list;
  const auto local = room.local_participant();
  // The local microphone state comes from the user's own flags, not from the publication, so it
  // stays right while a restoration has no publication to look at.
  list.push_back({local.identity, local.name, !shared.muted.load() && !shared.deafened.load(),
                  enabled(local, lk::TrackSource::camera), enabled(local, lk::TrackSource::screen_share),
                  speaking.contains(local.identity), local.metadata});
  const auto remotes = room.remote_participants();
  std::set<std::string> sharing;
  // A first pass over everyone, since a share may come from a second connection listed after the
  // person. An unmuted share of `u7:screen` puts `u7` in the set, and both `u7` and `u7:screen`
  // are then shown as sharing.
  for (const auto& p : remotes) {
    if (enabled(p, lk::TrackSource::screen_share)) sharing.insert(base(p.identity));
  }
  for (const auto& p : remotes) {
    const bool mic = std::ranges::any_of(p.publications, [](const lk::TrackPublication& t) {
      return t.kind == lk::TrackKind::audio && t.source == lk::TrackSource::microphone && !t.muted;
    });
    list.push_back({p.identity, p.name, mic, enabled(p, lk::TrackSource::camera), sharing.contains(base(p.identity)),
                    speaking.contains(p.identity), p.metadata});
  }
  emit(context, NativeVoiceEvent::participants_of(shared.generation, std::move(list)));
}

void sync_separate_output_peers(const lk::Room& room, VoiceOutputShared& shared) {
  std::vector<std::pair<std::string, std::string>> participants;
  for (const auto& p : room.remote_participants()) participants.emplace_back(p.identity, p.metadata);
  auto peers = collect_separate_output_identities(participants);
  bool wake = false;
  {
    std::lock_guard lock(shared.route_mutex);
    // With an unchanged set of peers nothing is applied and no thread is woken, which matters
    // because this runs on every metadata change in the room.
    if (!shared.routes || shared.routes->allowed == peers) return;
    shared.routes->allowed = std::move(peers);
    if (!shared.routes->routes.empty()) {
      apply_routes(*shared.routes, shared);
      wake = true;
    }
  }
  // Woken after `route_mutex` is released, so the routes thread does not start only to wait for
  // that lock.
  if (wake) wake_routes_thread(shared);
}

// ---- the manager ----

template <typename Op>
auto NativeVoiceManager::with_session(std::uint64_t g, Op op)
    -> std::optional<decltype(op(std::declval<VoiceSession&>()))> {
  // This first look refuses an outdated generation without taking the mutex. The check under the
  // mutex is still needed: a join raises the generation before it replaces the session, so the
  // slot can hold an older session, an ended one or none. An empty result tells the caller that
  // the request was refused.
  if (g != generation_.load()) return std::nullopt;
  std::lock_guard lock(session_mutex_);
  if (!session_ || session_->generation != g || session_->shared->ended.load()) return std::nullopt;
  // Runs with the session mutex held, so `op` has to be short and must not call back into the
  // manager. The reference is good only inside it; what the caller needs later is handed out as
  // shared pointers.
  return op(*session_);
}

// Moves the number upwards only. From 5, raising to 7 succeeds, while raising to 5 or 3 returns
// false and changes nothing. A failed exchange reloads `current`, so of two racing callers with
// the same number just one gets true.
bool NativeVoiceManager::raise_generation(std::uint64_t to) {
  auto current = generation_.load();
  while (current < to) {
    if (generation_.compare_exchange_weak(current, to)) return true;
  }
  return false;
}

// Without a session it reports the latest generation with all flags down. With one it reports that
// session's own generation, which can lag behind while a newer join is waiting to replace it.
NativeVoiceStatus NativeVoiceManager::status() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return NativeVoiceStatus{false, generation_.load(), false, false, false};
  return NativeVoiceStatus{true, session_->generation, session_->connected->load(), session_->shared->muted.load(),
                           session_->shared->deafened.load()};
}

// The cancelling side of the join's races. Being woken is not taken as proof of a change: the
// number is read again each round, and the function returns only once it differs from `g`.
boost::asio::awaitable<void> NativeVoiceManager::wait_generation_change(std::uint64_t g) {
  while (generation_.load() == g) {
    auto woken = generation_changed_.wait();
    auto polled = short_sleep(kGenerationPoll);
    auto pending = core::race(std::move(woken), std::move(polled));
    (void)co_await std::move(pending);
  }
}

boost::asio::awaitable<core::Expected<std::uint64_t, std::string>> NativeVoiceManager::join(
    VoiceContext context, NativeVoiceJoinOptions options) {
  const auto g = options.generation;
  if (g == 0) co_return core::unexpected(std::string(kInvalidGeneration));
  // The new number must be greater than the current one, so repeating a join is refused as
  // superseded. Since a leave of generation 5 moves the number to 6, the next join has to bring 7
  // or more.
  if (!raise_generation(g)) co_return core::unexpected(std::string(kJoinSuperseded));
  // The key's derivation runs while the last session ends and the room is
  // reached; setting the key before the connect then takes it as done.
  if (options.e2ee_key && !options.e2ee_key->empty()) {
    const auto& key = *options.e2ee_key;
    key_derivations_->prepare(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                              media_bindings::room_key_provider_options().ratchet_salt);
  }
  generation_changed_.notify_all();
  {
    // Done before waiting for the join lock, which an earlier join or a teardown may hold for a
    // while. The old session falls silent at once and `ended` makes `with_session` refuse controls
    // for it; its actual teardown follows under the join lock.
    std::lock_guard lock(session_mutex_);
    if (session_) {
      session_->shared->ended.store(true);
      if (session_->video) close_video_state(*session_->video);
      switch_microphone(*session_->publication, nullptr, true);
    }
  }
  auto guard = co_await join_lock_.lock();
  auto pending = join_locked(std::move(context), std::move(options));
  co_return co_await std::move(pending);
}

// Runs with the join lock held by the caller. After the long waits it compares the generation
// again, since a newer join or a leave can only raise the number and wait for the lock; this join
// has to notice and give way.
boost::asio::awaitable<core::Expected<std::uint64_t, std::string>> NativeVoiceManager::join_locked(
    VoiceContext context, NativeVoiceJoinOptions options) {
  const auto g = options.generation;
  auto cancelled = [] { return core::unexpected(std::string(kJoinCancelled)); };
  if (generation_.load() != g) co_return cancelled();
  std::optional<VoiceSession> old;
  {
    std::lock_guard lock(session_mutex_);
    // Moved out under the mutex and torn down after it is released, because the teardown awaits
    // and the controls must not be blocked by it. A join cancelled just above leaves the old
    // session in the slot for the newer join to end.
    old.swap(session_);
  }
  if (old) {
    auto pending = teardown_voice_session(context, std::move(*old));
    co_await std::move(pending);
  }
  // The rooms left behind take their keys with them; this room's, prepared
  // by the join, stays (none when it is not encrypted).
  {
    const std::string no_key;
    const auto& key = options.e2ee_key ? *options.e2ee_key : no_key;
    key_derivations_->forget_all_except(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                        media_bindings::room_key_provider_options().ratchet_salt);
  }
  if (generation_.load() != g) co_return cancelled();

  auto& phase = context.phase_log();
  phase.set_phase(g, "join", join_phase_detail(options));
  auto shared = std::make_shared<VoiceOutputShared>(g, options.start_muted, options.deafened, options.output_side,
                                                    options.input_volume, options.output_volume, options.processing,
                                                    options.user_volumes);
  shared->balance_incoming_voices.store(options.balance_incoming_voices);
  shared->separate_output_allowed.store(options.separate_output);
  {
    std::lock_guard lock(shared->route_mutex);
    if (shared->routes) shared->routes->output_device = options.output_device;
  }
  emit(context, NativeVoiceEvent::state(g, "connecting"));

  // For failures that leave no room to close: the error, then the disconnected state, then the
  // phase. Failures after the connect close the room between those events, so they do not use
  // this.
  auto fail_setup = [&](std::string message, const char* detail) {
    emit(context, NativeVoiceEvent::error(g, "room", message));
    emit(context, NativeVoiceEvent::state(g, "disconnected", "JoinFailure"));
    phase.set_phase(g, "torn down", detail);
    return core::unexpected(std::move(message));
  };

  const bool encrypted = options.e2ee_key && !options.e2ee_key->empty();
  lk::RoomOptions room_options;
  room_options.auto_subscribe = false;
  room_options.connect_timeout = kRoomClientConnectLimit;
  room_options.factory_options.network_ignore_mask = context.network_ignore_mask;
  // A connect this join stops waiting for is given up, not left to run on:
  // a page that joins and leaves in a loop would otherwise pile up rooms.
  std::stop_source abandon_connect;
  room_options.abandon = abandon_connect.get_token();

  // One deadline for connecting and publishing together: the time spent on the connect is no
  // longer there for the publish.
  const auto deadline = context.clock->now() + kVoiceSetupDeadline;
  auto connector = context.connect;
  std::optional<std::string> e2ee_key = encrypted ? options.e2ee_key : std::nullopt;
  // The room client sets the key beside the connect's signalling (its
  // derivation started when the join came, and none for a key set before)
  // and hands the room back only once both are done: nothing is subscribed
  // or published before, so no frame meets the room unkeyed.
  // The job's end (its closure dropped, the sender with it) closes `connect_ended`.
  auto [connect_ender, connect_ended] = core::make_reply<bool>();
  // The job owns copies of everything it needs, because this join can stop waiting and return
  // while the job is still running on the pool.
  auto connect_job = [connector, url = options.url, token = options.token, room_options,
                      e2ee_key = std::move(e2ee_key), derivations = key_derivations_,
                      ender = std::make_shared<core::ReplySender<bool>>(std::move(connect_ender))]() mutable
      -> core::Expected<lk::RoomPtr, std::string> {
    if (e2ee_key) {
      auto provider = shared_key_provider(derivations);
      if (!provider) return core::unexpected(provider.error());
      room_options.e2ee = lk::E2eeOptions{std::move(*provider), room_key_bytes(*e2ee_key)};
    }
    auto connected = connect_room(connector, url, token, room_options);
    // A room that came as it was given up is left here, not in the reply.
    if (connected && room_options.abandon.stop_requested()) connected = core::unexpected(std::string("given up"));
    return connected;
  };
  auto connect_cancel = wait_generation_change(g);
  auto connecting = context.runtime->run_blocking(std::move(connect_job));
  auto connect_deadline = context.clock->sleep_until(deadline);
  // The position in the race decides what follows: 0 is a generation change, 1 the connect's own
  // result and 2 the deadline. The publish race below keeps the same order, so the arms cannot be
  // reordered without changing the index checks.
  auto pending_connected = core::race(std::move(connect_cancel), std::move(connecting), std::move(connect_deadline));
  auto connected = co_await std::move(pending_connected);
  if (connected.index() != 1) {
    // The connect ends at once when asked, its room left with it; waited
    // for (at most as long as a failed setup's close) so that no next join
    // or teardown runs beside it.
    abandon_connect.request_stop();
    auto ended = connect_ended.receive();
    auto close_limit = context.clock->sleep_for(kFailedRoomCloseLimit);
    auto pending_end = core::race(std::move(ended), std::move(close_limit));
    (void)co_await std::move(pending_end);
  }
  if (connected.index() == 0) {
    phase.set_phase(g, "torn down", "cancelled during connect");
    co_return cancelled();
  }
  if (connected.index() == 2) {
    co_return fail_setup(fmt::format("connect timed out after {}s", kVoiceSetupDeadline.count()),
                         "connect timed out");
  }
  auto connect_result = std::get<1>(std::move(connected));
  if (!connect_result) co_return fail_setup("connect: " + connect_result.error(), "connect failed");
  lk::RoomPtr room = std::move(*connect_result);
  VORN_INFO(kVoiceLogTarget, "native voice: room connected", {"generation", std::to_string(g)});
  phase.set_phase(g, "room connected", "");

  // The audio thread is given this source, not the track. A restoration can therefore put a new
  // track on it while the audio thread keeps writing to the same place.
  auto source = std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{},
                                                                    kMicrophoneRate, 1, 0);
  auto pub = std::make_shared<MicrophonePublication>(room->create_audio_track(kMicrophoneTrackName, *source), source);
  pub->track_name = kMicrophoneTrackName;
  const bool start_silent = options.start_muted || options.deafened;
  // Switched off before the publish, so someone who joins muted is not heard between the
  // publication and the mute. The room can only be told once there is a sid, which is done after
  // the publish.
  if (start_silent) pub->track.set_enabled(false);
  pub->options.name = kMicrophoneTrackName;
  pub->options.kind = lk::TrackKind::audio;
  pub->options.source = lk::TrackSource::microphone;
  pub->options.red = true;
  pub->options.dtx = !encrypted;
  pub->options.encrypted = encrypted;
  // Cut to the largest int before the cast: with a 32-bit int a request for 5,000,000,000 becomes
  // 2,147,483,647 instead of a wrapped value.
  if (options.max_audio_bitrate) {
    pub->options.max_bitrate_bps = static_cast<int>(
        std::min<std::uint64_t>(*options.max_audio_bitrate, std::numeric_limits<int>::max()));
  }
  pub->options.track = pub->track;

  auto [publish_ender, publish_ended] = core::make_reply<bool>();
  // The voice state goes out before the track, so others can know the muted and deafened state
  // when the microphone appears. When the job ends, its closure drops the sender, which closes
  // `publish_ended`; `give_up_room` waits for that.
  auto publish_job = [room, shared, pub, ender = std::make_shared<core::ReplySender<bool>>(std::move(publish_ender))] {
    publish_voice_state(*room, *shared);
    return room->publish_track(pub->options, std::chrono::duration_cast<std::chrono::milliseconds>(kVoiceSetupDeadline));
  };
  auto publish_cancel = wait_generation_change(g);
  auto publishing = context.runtime->run_blocking(std::move(publish_job));
  auto publish_deadline = context.clock->sleep_until(deadline);
  auto pending_published = core::race(std::move(publish_cancel), std::move(publishing), std::move(publish_deadline));
  auto published = co_await std::move(pending_published);
  std::optional<std::string> setup_error;
  if (published.index() == 0) {
    setup_error = std::string(kJoinCancelled);
  } else if (published.index() == 2) {
    setup_error = std::string(kSetupTimedOut);
  } else if (auto& result = std::get<1>(published); !result) {
    setup_error = "publish microphone: " + result.error();
  } else {
    std::lock_guard lock(pub->sid_mutex);
    pub->sid = result->sid;
  }
  if (setup_error) {
    // The error is sent before the room is closed and the disconnected state after it, so the page
    // learns the reason at once but hears of the end only when the room is gone or the close limit
    // has passed.
    emit(context, NativeVoiceEvent::error(g, "room", *setup_error));
    // The room's leave then waits only to be written, not for a server that
    // may no longer read it.
    abandon_connect.request_stop();
    co_await give_up_room(context, std::move(room), std::move(pub), std::move(publish_ended));
    emit(context, NativeVoiceEvent::state(g, "disconnected", "JoinFailure"));
    phase.set_phase(g, "torn down", "room setup failed or cancelled");
    co_return core::unexpected(std::move(*setup_error));
  }
  if (start_silent) switch_microphone(*pub, room.get(), true);
  // The publish can win its race just as the generation is raised. Without this look, a session
  // that a leave or a newer join has already cancelled would still start its audio thread.
  if (generation_.load() != g) {
    abandon_connect.request_stop();
    co_await give_up_room(context, std::move(room), std::move(pub), std::move(publish_ended));
    phase.set_phase(g, "torn down", "cancelled after connect");
    co_return cancelled();
  }
  phase.set_phase(g, "microphone published", "");
  auto video = std::make_shared<native_video::RemoteVideo>();
  auto watch_room = native_video::make_livekit_watch_room(room);
  // The room connects without automatic subscription, so tracks that were there before this join
  // have to be asked for here. The event loop asks for the later ones.
  video->apply_subscriptions(*watch_room);

  VoiceSession session;
  session.room = room;
  session.shared = shared;
  session.publication = pub;
  session.voices = std::make_shared<IncomingVoices>();
  session.remote_tasks = std::make_shared<RemoteVoiceTasks>();
  session.connected = std::make_shared<std::atomic<bool>>(room->connection_state() == lk::ConnectionState::connected);
  session.input_device = options.input_device;
  session.output_device = options.output_device;
  session.remote_video = video;
  session.watch_room = watch_room;
  session.generation = g;
  session.video = make_video_state(*context.runtime, room);
  // `audio_config` reads the shared state, voices, publication and devices from `session`, so
  // those fields must be filled before this line.
  session.audio = spawn_audio_thread(audio_config(context, session));
  // The state and the first snapshot are sent before the event loop starts, so the page has them
  // ahead of anything the loop reports.
  emit(context, NativeVoiceEvent::state(g, "connected"));
  sync_separate_output_peers(*room, *shared);
  emit_room_snapshot(context, *room, *shared);
  session.room_task.emplace(context.runtime->spawn(run_voice_room_events(RoomTaskState{
      context, room, shared, session.voices, session.remote_tasks, session.connected, pub, session.video, video,
      watch_room})));

  std::optional<VoiceSession> stray;
  {
    // A join or leave that raised the generation since the last check is waiting for the join
    // lock. It will find this session in the slot and tear it down; until then `with_session`
    // refuses controls for it.
    std::lock_guard lock(session_mutex_);
    stray.swap(session_);
    session_.emplace(std::move(session));
  }
  // Only a join or leave under the join lock fills the slot, so nothing
  // should be here; if something is, it must not keep playing unseen.
  if (stray) {
    emit(context, NativeVoiceEvent::state(stray->generation, "disconnected", "JoinFailure"));
    auto pending = teardown_voice_session(context, std::move(*stray));
    co_await std::move(pending);
  }
  co_return g;
}

boost::asio::awaitable<core::Expected<void, std::string>> NativeVoiceManager::leave(VoiceContext context,
                                                                                   std::uint64_t g) {
  // Leaving 5 raises the number to 6, which also cancels a join of 5 still under way. At the
  // largest value it stays put, since adding one would wrap to 0, the number `join` rejects.
  const auto next = g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1;
  raise_generation(next);
  generation_changed_.notify_all();
  {
    std::lock_guard lock(session_mutex_);
    // The generation is compared so that a late leave of an old session does not touch a newer
    // one. It is compared again under the join lock, because a join that was running may have
    // filled or emptied the slot by then.
    if (session_ && session_->generation == g) {
      session_->shared->ended.store(true);
      if (session_->video) close_video_state(*session_->video);
      switch_microphone(*session_->publication, nullptr, true);
    }
  }
  auto guard = co_await join_lock_.lock();
  std::optional<VoiceSession> taken;
  {
    std::lock_guard lock(session_mutex_);
    if (session_ && session_->generation == g) taken.swap(session_);
  }
  // Nothing left to leave counts as success: the session was already replaced or its join gave up.
  if (!taken) co_return core::Expected<void, std::string>{};
  VORN_INFO(kVoiceLogTarget, "native voice: leaving", {"generation", std::to_string(g)});
  context.phase_log().set_phase(g, "leaving", "");
  auto pending = teardown_voice_session(context, std::move(*taken));
  co_await std::move(pending);
  // The room's key material and derived chain are forgotten with it.
  key_derivations_->forget_all_except({}, {});
  co_return core::Expected<void, std::string>{};
}

namespace {

// Serves mute and deafen alike: `own` is the flag being set, `other` the one that can still keep
// the microphone silent. Undeafening a muted user gives `value` false but `other` true, so the
// microphone stays off. Both flags must be down and the publishing right present for it to go
// live.
SessionHandles switch_flag(const VoiceContext& context, VoiceSession& s, std::atomic<bool>& own,
                           const std::atomic<bool>& other, bool value) {
  // The epoch moves only when the flag really changes, so repeating a mute does not count as a new
  // one.
  if (own.exchange(value) != value) s.shared->mic_epoch.fetch_add(1);
  s.shared->state_dirty.store(true);
  const bool live = !value && !other.load() && room_has_microphone_track(*s.room);
  switch_microphone(*s.publication, s.room.get(), !live);
  emit_room_snapshot(context, *s.room, *s.shared);
  // The voice state is only marked dirty above. These handles let the caller publish it, or
  // restore the microphone, after the session lock is released.
  return SessionHandles{s.room, s.publication, s.shared};
}

} // namespace

std::optional<SessionHandles> NativeVoiceManager::set_muted(const VoiceContext& context, std::uint64_t g,
                                                            bool muted) {
  return with_session(g, [&](VoiceSession& s) {
    return switch_flag(context, s, s.shared->muted, s.shared->deafened, muted);
  });
}

std::optional<SessionHandles> NativeVoiceManager::set_deafened(const VoiceContext& context, std::uint64_t g,
                                                               bool deafened) {
  return with_session(g, [&](VoiceSession& s) {
    return switch_flag(context, s, s.shared->deafened, s.shared->muted, deafened);
  });
}

std::optional<SessionHandles> NativeVoiceManager::set_recording_consent(std::uint64_t g, RecordingConsent consent) {
  return with_session(g, [&](VoiceSession& s) {
    {
      std::lock_guard lock(s.shared->consent_mutex);
      s.shared->consent = std::move(consent);
    }
    s.shared->state_dirty.store(true);
    return SessionHandles{s.room, s.publication, s.shared};
  });
}

std::optional<SessionHandles> NativeVoiceManager::set_separate_output_allowed(std::uint64_t g, bool allowed) {
  return with_session(g, [&](VoiceSession& s) {
    s.shared->separate_output_allowed.store(allowed);
    s.shared->state_dirty.store(true);
    return SessionHandles{s.room, s.publication, s.shared};
  });
}

bool NativeVoiceManager::set_mic_published(const VoiceContext& /*context*/, std::uint64_t g, bool published) {
  return with_session(g, [&](VoiceSession& s) {
           std::lock_guard lock(s.shared->replacement_mutex);
           // While a replacement source is set, the request is accepted but changes nothing. The
           // mutex stays held to the end, so a replacement guarded by it cannot appear halfway
           // through the switch.
           if (s.shared->replacement_source) return true;
           s.shared->muted.store(!published);
           s.shared->mic_epoch.fetch_add(1);
           s.publication->source->clear_buffer();
           const bool live = published && !s.shared->deafened.load() && room_has_microphone_track(*s.room);
           switch_microphone(*s.publication, s.room.get(), !live);
           // Cleared once the microphone has been set explicitly, so no restoration stays pending
           // from before this call.
           s.shared->restore_pending.store(false);
           return true;
         })
      .value_or(false);
}

std::optional<VideoWatchHandles> NativeVoiceManager::video_watch(std::uint64_t g) {
  return with_session(g, [](VoiceSession& s) { return VideoWatchHandles{s.remote_video, s.watch_room}; });
}

void NativeVoiceManager::set_media_listening(std::uint64_t g, native_video::MediaListening media) {
  (void)with_session(g, [&](VoiceSession& s) {
    {
      // The mixer's volumes of ":media" voices, replaced as a whole.
      std::lock_guard lock(s.shared->media_mutex);
      // Copied for the mixer before `media` is moved into the session below.
      s.shared->media_volumes = media.volumes;
      s.shared->media_default = media.default_volume;
    }
    s.media_listening = std::move(media);
    return true;
  });
}

void NativeVoiceManager::set_user_volume(std::uint64_t g, const std::string& identity, float volume) {
  (void)with_session(g, [&](VoiceSession& s) {
    std::lock_guard lock(s.shared->user_volumes_mutex);
    // NaN and infinity become 1.0, as `clamp` would let a NaN through to the mixer. Finite values
    // are held between 0 and 3: 5.0 is stored as 3.0 and -1.0 as 0.0.
    s.shared->user_volumes[identity] = std::isfinite(volume) ? std::clamp(volume, 0.0F, 3.0F) : 1.0F;
    return true;
  });
}

void NativeVoiceManager::set_stream_volume(std::uint64_t g, const std::string& identity, float volume) {
  (void)with_session(g, [&](VoiceSession& s) {
    std::lock_guard lock(s.shared->stream_volumes_mutex);
    // Limited like the user volumes but kept in a map of its own, so the same identity can have
    // one volume for its voice and another for its stream.
    s.shared->stream_volumes[identity] = std::isfinite(volume) ? std::clamp(volume, 0.0F, 3.0F) : 1.0F;
    return true;
  });
}

void NativeVoiceManager::set_input_volume(std::uint64_t g, float volume, float output_volume, OutputSide side,
                                          std::optional<bool> balance) {
  (void)with_session(g, [&](VoiceSession& s) {
    s.shared->input_volume.store(sanitized_input_volume(volume));
    s.shared->output_volume.store(sanitized_output_volume(output_volume));
    s.shared->output_side.store(static_cast<std::uint32_t>(side));
    // An unset `balance` leaves the current choice alone, unlike the volumes and the side, which
    // are replaced on each call.
    if (balance) s.shared->balance_incoming_voices.store(*balance);
    return true;
  });
}

bool NativeVoiceManager::play_clip(std::uint64_t g, std::vector<std::int16_t> samples, std::uint32_t clip_id,
                                   float volume) {
  return with_session(g, [&](VoiceSession& s) {
           queue_session_clip(*s.shared, clip_id, std::move(samples), volume, std::chrono::steady_clock::now());
           return true;
         })
      .value_or(false);
}

void NativeVoiceManager::stop_clips(std::uint64_t g, const std::optional<std::vector<std::uint32_t>>& ids) {
  std::vector<std::unique_ptr<ClipPlayback>> taken;
  (void)with_session(g, [&](VoiceSession& s) {
    std::lock_guard lock(s.shared->clip_mutex);
    auto& clips = s.shared->clips;
    // No list at all takes every clip. An empty list is different: it names no clip, so only the
    // finished ones go.
    if (!ids) {
      taken.swap(clips);
      return true;
    }
    std::vector<std::unique_ptr<ClipPlayback>> kept;
    for (auto& clip : clips) {
      // Finished clips are swept out along the way. With clips 3 (finished), 4 and 5 and the list
      // {4}, clips 3 and 4 are taken and 5 plays on.
      const bool named = std::ranges::find(*ids, clip->clip_id) != ids->end();
      (clip->finished() || named ? taken : kept).push_back(std::move(clip));
    }
    clips.swap(kept);
    return true;
  });
  // `taken` is freed here, after both locks are released.
}

std::optional<std::shared_ptr<VoiceOutputShared>> NativeVoiceManager::set_user_output(
    std::uint64_t g, const std::string& identity, const std::optional<NativeOutputRoute>& route) {
  return with_session(g, [&](VoiceSession& s) -> std::shared_ptr<VoiceOutputShared> {
    std::lock_guard lock(s.shared->route_mutex);
    auto& state = *s.shared->routes;
    if (!route) {
      state.routes.erase(identity);
    } else {
      // Open outputs are keyed by the normalized device, which depends on the session's main
      // output. When the chosen one had failed, picking it again makes it due for a retry now,
      // with its failure count at 0 and its notice allowed again.
      const auto key = normalize_device_id(route->device, state.output_device);
      if (auto it = state.open_outputs.find(key);
          it != state.open_outputs.end() && it->second.state == RouteHandle::State::failed) {
        it->second.retry_at = std::chrono::steady_clock::now();
        it->second.failures = 0;
        it->second.notified = false;
      }
      state.routes[identity] = *route;
    }
    apply_routes(state, *s.shared);
    return s.shared;
  });
}

AudioThreadConfig NativeVoiceManager::audio_config(const VoiceContext& context, VoiceSession& session) const {
  // The callback goes into the audio thread's configuration. Holding the room weakly, it does not
  // keep a room alive for a thread that outlives the session, and it does nothing once the room is
  // gone.
  std::weak_ptr<lk::Room> room = session.room;
  std::weak_ptr<VoiceOutputShared> weak_shared = session.shared;
  return AudioThreadConfig{context.emitter,
                           context.host,
                           session.input_device,
                           session.output_device,
                           session.shared,
                           session.voices,
                           session.publication->source,
                           context.phase,
                           context.clock,
                           [room, weak_shared] {
                             auto r = room.lock();
                             auto s = weak_shared.lock();
                             if (r && s) publish_voice_state(*r, *s);
                           }};
}

std::pair<NativeVoiceManager::DevicesResult, std::optional<AudioRestart>> NativeVoiceManager::set_devices(
    const VoiceContext& context, std::uint64_t g, std::optional<std::string> input,
    std::optional<std::string> output) {
  auto result = with_session(g, [&](VoiceSession& s) -> std::optional<AudioRestart> {
    if (input == s.input_device && output == s.output_device) return std::nullopt;
    const bool output_changed = output != s.output_device;
    // The route state keeps its own copy of the main output, by which device ids are normalized,
    // so it is updated and the routes applied again before the audio restarts. A change of input
    // alone leaves the routes as they are.
    if (output_changed) {
      std::lock_guard lock(s.shared->route_mutex);
      s.shared->routes->output_device = output;
      if (!s.shared->routes->routes.empty()) apply_routes(*s.shared->routes, *s.shared);
    }
    s.input_device = std::move(input);
    s.output_device = std::move(output);
    // The old thread and the new configuration leave together, so the caller can stop one and
    // start the other outside the session lock. The devices are stored first because
    // `audio_config` reads them from the session.
    AudioRestart restart{std::move(s.audio), audio_config(context, s), output_changed};
    // A moved-from optional still holds a value. Without the reset, a teardown or
    // `install_audio_thread` would take the emptied handle for a running thread.
    s.audio.reset();
    return restart;
  });
  // The outer optional is empty when the session was refused, the inner one when both devices are
  // already in use.
  if (!result) return {DevicesResult::refused, std::nullopt};
  if (!*result) return {DevicesResult::unchanged, std::nullopt};
  return {DevicesResult::restart, std::move(*result)};
}

std::optional<AudioRestart> NativeVoiceManager::restart_audio(const VoiceContext& context, std::uint64_t g) {
  return with_session(g, [&](VoiceSession& s) {
    {
      std::lock_guard lock(s.shared->route_mutex);
      for (auto& [key, handle] : s.shared->routes->open_outputs) {
        // Only failed outputs are made due again; working ones keep their state through the
        // restart. The devices stay the same, hence the final `false` in the restart.
        if (handle.state != RouteHandle::State::failed) continue;
        handle.retry_at = std::chrono::steady_clock::now();
        handle.failures = 0;
        handle.notified = false;
      }
    }
    AudioRestart restart{std::move(s.audio), audio_config(context, s), false};
    s.audio.reset();
    return restart;
  });
}

std::optional<VideoSessionHandles> NativeVoiceManager::session_for_video(std::uint64_t g) {
  return with_session(g, [](VoiceSession& s) { return VideoSessionHandles{s.video, s.room}; });
}

std::optional<BroadcastSessionParts> NativeVoiceManager::session_for_broadcast(std::uint64_t g) {
  return with_session(g, [](VoiceSession& s) {
    return BroadcastSessionParts{s.shared, s.connected, s.voices, s.remote_tasks};
  });
}

bool NativeVoiceManager::install_audio_thread(std::uint64_t g, AudioThreadHandle handle) {
  // Kept in a shared slot so that the handle is still here when `with_session` refuses and the
  // operation does not run.
  auto slot = std::make_shared<AudioThreadHandle>(std::move(handle));
  const bool installed = with_session(g, [&](VoiceSession& s) {
                           // Stopped without joining, because the session mutex is held here and a
                           // join could block the other controls.
                           if (s.audio) s.audio->stop_detached();
                           s.audio.emplace(std::move(*slot));
                           return true;
                         }).value_or(false);
  // The session ended or was replaced while the new thread was being started. Nobody else holds
  // the handle, so the thread is told to stop here instead of playing on without a session.
  if (!installed) slot->stop_detached();
  return installed;
}

} // namespace vorn
