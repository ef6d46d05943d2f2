// Who speaks in a room, and the watch over its audio clocks.

#include "service_state.h"
#include "signal_session.h"

namespace vorn::livekit_room::loopback {

namespace {

// A participant speaks while one of its unmuted audio tracks was louder than
// this within the interval (RMS over full scale, -40 dBov).
constexpr float kSpeakingLevel = 0.01F;

} // namespace

void RoomService::State::tick_speakers() {
  // A tick already due when the service stopped finds the timer gone.
  if (!speaker_timer) return;
  for (auto& [name, room] : rooms) {
    livekit::SignalResponse response;
    auto& changed = *response.mutable_speakers_changed();
    for (const auto& participant : room.participants) {
      float level = 0;
      for (const auto& track : participant->info.tracks()) {
        if (track.type() != livekit::AUDIO || track.muted()) continue;
        if (const auto it = forwards.find(track.sid()); it != forwards.end()) {
          level = std::max(level, it->second->relay->take_peak_level());
        }
      }
      const bool speaking = level > kSpeakingLevel;
      if (speaking == participant->speaking && !speaking) continue;
      participant->speaking = speaking;
      auto& speaker = *changed.add_speakers();
      speaker.set_sid(participant->info.sid());
      speaker.set_level(speaking ? level : 0);
      speaker.set_active(speaking);
    }
    if (changed.speakers_size() == 0) continue;
    for (const auto& member : room.participants) {
      if (member->session) member->session->send(response);
    }
  }
  watch_audio_clocks();
  speaker_timer->expires_after(kSpeakerInterval);
  speaker_timer->async_wait([weak = weak_from_this()](beast::error_code error) {
    const auto self = weak.lock();
    if (!error && self) self->tick_speakers();
  });
}

namespace {

// A room clock that has made no pass over frames waiting this long is
// stuck (a sender that blocks it, a pass that never ends): two seconds of
// every track of the room already lost.
constexpr auto kClockStallLimit = std::chrono::seconds(2);

} // namespace

// A publication whose frames reach the relay but never its subscribers'
// senders is the room clock's fault, whatever holds that thread: the room
// gets a new clock, which takes over every relay and settles what they are
// owed, so that no track stays silent behind it. The stuck thread ends
// once it comes back, on a thread of its own, never holding up this one.
void RoomService::State::watch_audio_clocks() {
  const auto now = std::chrono::steady_clock::now();
  std::set<std::shared_ptr<RoomAudioClock>> stuck;
  for (auto& [sid, forward] : forwards) {
    if (forward->kind != media_bindings::MediaKind::audio || !forward->audio_clock) continue;
    const auto progress = forward->relay->clock_progress();
    if (progress.second != forward->watched_progress.second) {
      forward->watched_progress = progress;  // the clock went over it
      forward->unclocked_since.reset();
    } else if (progress.first == forward->watched_progress.first) {
      forward->unclocked_since.reset();  // nothing waits for it
    } else if (!forward->unclocked_since) {
      forward->unclocked_since = now;
    }
    if (forward->unclocked_since && now - *forward->unclocked_since >= kClockStallLimit) {
      stuck.insert(forward->audio_clock);
    }
  }
  for (const auto& clock : stuck) {
    auto fresh = std::make_shared<RoomAudioClock>();
    for (auto& [name, room] : rooms) {
      if (room.audio_clock.lock() == clock) {
        room.audio_clock = fresh;
        VORN_WARN(kLogTarget, "A room's audio clock stalled; a new one clocks its tracks", {"room", name});
      }
    }
    for (auto& [sid, forward] : forwards) {
      if (forward->audio_clock != clock) continue;
      forward->audio_clock = fresh;
      forward->unclocked_since.reset();
      forward->relay->move_clock(fresh);
    }
  }
  for (auto clock : stuck) {
    // Its relays still hold it until each has moved, and its destructor
    // joins a thread that may be in a long pass.
    std::thread([clock = std::move(clock)]() mutable { clock.reset(); }).detach();
  }
}

} // namespace vorn::livekit_room::loopback
