#include "peerweave/calls/call_media/call_tasks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/calls/private_signals/private_signals.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;
using State = mb::PeerConnectionState;

void fail_and_close(const CallMediaEnv& env, CallMediaSession& session) {
  (void)emit_call_media_event(env, session, StateEvent{"failed"});
  close_call_media(env, session.id);
}

// Starts the lane's media until it runs, then checks that it still does.
CallResult<bool> run_media(CallMediaSession& session, bool started) {
  std::lock_guard lock(session.lane_mutex);
  if (!session.lane) return call_media_unavailable();
  if (!started) return session.lane->start_media();
  auto alive = session.lane->check_media();
  if (!alive) return core::unexpected(std::move(alive).error());
  return true;
}

// A received screen share's sound plays through the call's audio, as a
// stream of the peer under "screen:<share id>". The share's lane lock and
// the voice session's are never held together.
void play_peer_screen_sound(const CallMediaEnv& env, CallMediaSession& session) {
  if (!session.parent_id || session.local_share || !session.screen_sound) return;
  std::optional<mb::MediaTrack> track;
  {
    std::lock_guard lock(session.lane_mutex);
    if (session.lane) track = session.lane->screen_sound_track();
  }
  if (!track) return;
  const auto slots = env.registry->snapshot();
  const auto& voice = slots[0] && slots[0]->id == *session.parent_id ? slots[0] : nullptr;
  if (!voice) return;
  std::shared_ptr<void> feed;
  {
    std::lock_guard lock(voice->lane_mutex);
    if (voice->lane) feed = voice->lane->play_stream("screen:" + session.id, std::move(*track));
  }
  std::lock_guard lock(session.lane_mutex);
  // A share closed meanwhile has no lane left: its sound stops here.
  if (session.lane) session.screen_sound_feed = std::move(feed);
}

} // namespace

std::string_view call_state_text(State state, bool media_started) {
  switch (state) {
    case State::new_:
    case State::connecting: return "connecting";
    case State::connected: return media_started ? "connected" : "connecting";
    case State::disconnected: return "disconnected";
    case State::failed: return "failed";
    case State::closed: return "closed";
  }
  return "failed";
}

boost::asio::awaitable<void> call_connection_task(CallMediaEnv env, std::weak_ptr<CallMediaSession> weak) {
  auto& clock = *env.clock;
  const auto start = clock.now();
  std::optional<core::Clock::time_point> first_connected;
  auto next_stats = start;
  std::string last_reported;
  bool media_started = false;
  for (;;) {
    {
      auto session = weak.lock();
      if (!session) co_return;
      if (!call_media_active(env, *session)) {
        close_call_media(env, session->id);
        co_return;
      }
      refresh_hybrid_consent(env, *session);
      const auto state = session->peer->connection_state();
      const auto now = clock.now();
      if (state == State::connected) {
        if (!first_connected) first_connected = now;
        session->has_connected = true;
        auto media = run_media(*session, media_started);
        if (!media) {
          fail_and_close(env, *session);
          co_return;
        }
        if (*media) {
          if (!media_started) play_peer_screen_sound(env, *session);
          media_started = true;
        } else if (now - *first_connected > kCallMediaStartLimit) {
          fail_and_close(env, *session);
          co_return;
        }
      }
      const auto text = call_state_text(state, media_started);
      if (text != last_reported) {
        if (state == State::disconnected) record_route_quality(env, *session, false, false, 0);
        if (!emit_call_media_event(env, *session, StateEvent{std::string(text)})) {
          close_call_media(env, session->id);
          co_return;
        }
        last_reported = text;
      }
      if (state == State::failed || state == State::closed) {
        close_call_media(env, session->id);
        co_return;
      }
      if (!first_connected && now - start > kCallConnectLimit &&
          std::chrono::floor<std::chrono::seconds>(now - start) > kCallConnectLimit) {
        fail_and_close(env, *session);
        co_return;
      }
      if (state == State::connected && media_started && now >= next_stats) {
        next_stats = now + (session->private_media ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1000));
        auto pending = session->peer->stats();
        auto peer_session = session;
        session.reset();
        auto request = bounded_operation(clock, std::move(pending));
        auto report = co_await std::move(request);
        if (report) {
          const bool private_route = static_cast<bool>(peer_session->private_media);
          const bool hybrid = private_route && peer_session->private_media->hybrid();
          auto stats = route_class_from_stats(*report, private_route, hybrid);
          if (!stats && private_route) record_route_quality(env, *peer_session, false, false, 0);
          if (stats) {
            if (hybrid && stats->route != "private" && !hybrid_direct_state(env, *peer_session)) {
              record_route_quality(env, *peer_session, false, false, 0);
            }
            record_route_quality(env, *peer_session, stats->route != "private", stats->availableBps.has_value(),
                                 stats->availableBps.value_or(0));
            if (!emit_call_media_event(env, *peer_session, StatsEvent{*stats})) {
              close_call_media(env, peer_session->id);
              co_return;
            }
          }
        }
      }
    }
    auto pause = clock.sleep_for(kCallTaskCycle);
    co_await std::move(pause);
  }
}

boost::asio::awaitable<void> call_candidates_task(CallMediaEnv env, std::weak_ptr<CallMediaSession> weak,
                                                  std::vector<Candidate> sent) {
  {
    auto session = weak.lock();
    if (!session) co_return;
    if (session->peer->ice_gathering_state() != mb::IceGatheringState::complete) {
      auto wait = session->gather_notify.wait();
      session.reset();
      auto bounded = core::with_timeout(*env.clock, kLateCandidatesWait, std::move(wait));
      (void)co_await std::move(bounded);
    }
  }
  auto session = weak.lock();
  if (!session || !call_media_active(env, *session)) co_return;
  std::vector<Candidate> remaining;
  {
    std::lock_guard lock(session->candidates_mutex);
    for (const auto& candidate : session->candidates) {
      if (std::find(sent.begin(), sent.end(), candidate) == sent.end()) remaining.push_back(candidate);
    }
  }
  if (remaining.empty() || !session->endpoint_key) co_return;
  if (session->private_media) {
    // The one marker; it tells the peer this side's TCP role.
    auto marker = sign_private_call_marker(session->identity, *session->endpoint_key, remaining.front());
    if (!marker) co_return;
    (void)emit_call_media_event(env, *session, CandidatesEvent{std::move(marker).value(), std::string("private")});
    co_return;
  }
  int gate = session->candidate_gate.load();
  if (gate <= 1 || gate % 2 != 0 || !session->candidate_gate.compare_exchange_strong(gate, gate - 2)) co_return;
  {
    // The offerer's late candidates go out only while its answer is still to come.
    auto lock = co_await session->negotiation_lock.lock();
    if (session->offerer() && session->negotiation.answered) co_return;
  }
  auto batch = sign_candidate_batch(session->identity, *session->endpoint_key, remaining);
  if (!batch) co_return;
  (void)emit_call_media_event(env, *session, CandidatesEvent{std::move(batch).value(), std::nullopt});
}

void record_route_quality(const CallMediaEnv& env, CallMediaSession& session, bool route_not_private,
                          bool has_bitrate, double available_bps) {
  session.route_not_private = route_not_private;
  std::uint32_t bps = 0;
  if (has_bitrate) {
    const double clamped = std::clamp(available_bps, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    bps = static_cast<std::uint32_t>(clamped);
  }
  session.available_bps = bps;
  if (session.parent_id) {
    govern_share_quality(env, session);
    return;
  }
  for (const auto& registered : env.registry->snapshot()) {
    if (registered) govern_share_quality(env, *registered);
  }
}

void govern_share_quality(const CallMediaEnv& env, CallMediaSession& session) {
  if (!session.parent_id || !session.private_media || !session.has_connected || !session.local_share) return;
  const auto slots = env.registry->snapshot();
  const auto& parent = slots[0] && slots[0]->id == *session.parent_id ? slots[0] : nullptr;
  const bool route_not_private = session.route_not_private && parent && parent->route_not_private;
  std::uint32_t bps = session.available_bps;
  if (bps == 0 && parent) bps = parent->available_bps;

  const auto now = env.clock->now();
  bool failed = false;
  std::optional<bool> report_paused;
  {
    std::lock_guard sender_lock(session.sender_mutex);
    auto& sender = session.sender;
    const auto level = choose_share_level(sender.kind, route_not_private, bps, sender.level);
    std::optional<ShareLevel> apply;
    bool hold = sender.hold;
    if (level != sender.level) {
      apply = level;
      hold = false;
    } else if (sender.kind == VideoKind::screen && level == ShareLevel::paused) {
      if (!sender.hold && now - sender.last_change >= kShareProbeEvery) {
        apply = ShareLevel::full;
        hold = true;
      } else if (sender.hold && now - sender.last_change >= kShareProbeLength) {
        apply = ShareLevel::paused;
        hold = false;
      }
    }
    if (apply) {
      std::lock_guard lane_lock(session.lane_mutex);
      const auto bitrates = share_bitrates(*apply, sender.kind, sender.configured_max, session.screen_sound);
      failed = !session.lane || !session.lane->apply_share_level(*apply, bitrates);
      sender.level = level;
      sender.hold = hold;
      sender.last_change = now;
    }
    const bool paused = level == ShareLevel::paused;
    if (!failed && sender.kind == VideoKind::screen && (!sender.reported || sender.reported_paused != paused)) {
      report_paused = paused;
      sender.reported = true;
      sender.reported_paused = paused;
    }
  }
  if (!failed && report_paused && emit_call_media_event(env, session, ShareQualityEvent{*report_paused})) return;
  if (!failed && !report_paused) return;
  fail_and_close(env, session);
}

} // namespace vorn::peerweave
