/*
 * Turns local ICE candidates into one publishable marker and feeds the peer's marker back into the
 * local peer connection. Outgoing candidates enter through private_media_candidate_handler, which
 * registers the receiver on the passive side before the marker reaches the session's buffer.
 * Incoming batches go through admit_private_call_candidates, which verifies the marker, connects
 * the stream if this side dials, and adds a loopback candidate. Both paths need an open admission
 * and a PrivateCallMedia that has not ended, and its watch stops the forwarding started here.
 */
#include "peerweave/calls/call_media/private_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <sodium.h>
#include <vorn/core/text.h>

#include "peerweave/calls/call_media/call_tasks.h"
#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/private_signals/private_signals.h"
#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/direct/signal_kit.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;

core::Unexpected<std::string> private_unavailable() {
  return core::unexpected(std::string(kPrivateCallMediaUnavailable));
}

} // namespace

bool is_direct_candidate(std::string_view candidate) {
  if (!candidate_allowed_for_route(candidate, Route::direct)) return false;
  const auto tokens = core::split_ascii_white_space(candidate);
  if (tokens.size() < 5) return false;
  const std::string address(tokens[4]);
  // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6. A host name
  // in the address field fails both calls.
  in6_addr bytes{};
  return ::inet_pton(AF_INET, address.c_str(), &bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

CallResult<void> PrivateCallMedia::attach_admission(ChangeWatcher admission) {
  std::lock_guard lock(admission_mutex_);
  if (admission_) return private_unavailable();
  admission_.emplace(std::move(admission));
  return {};
}

// False until a watcher is attached, so the handler drops candidates that arrive before then.
bool PrivateCallMedia::admission_open() const {
  std::lock_guard lock(admission_mutex_);
  return admission_ && admission_->value() == 0 && !admission_->closed();
}

std::optional<ChangeWatcher> PrivateCallMedia::admission() const {
  std::lock_guard lock(admission_mutex_);
  return admission_;
}

void PrivateCallMedia::revoke_direct_consent() {
  if (!hybrid_ || ended()) return;
  // The flag goes down before the peer is told, so handler calls that start meanwhile already skip
  // the direct branch.
  direct_consent_.store(false);
  (void)peer_->set_ice_consent(false);
}

// The mutex stays held while make runs, so two candidates arriving together cannot both register.
// For the same reason make must not call back into the registration methods. If make yields
// nothing the slot stays empty and a later candidate may try again.
bool PrivateCallMedia::register_receiver_once(const std::function<std::optional<PrivateCallReceiverPtr>()>& make) {
  std::lock_guard lock(registration_mutex_);
  if (registration_ || ended()) return false;
  auto made = make();
  if (!made || !*made) return false;
  registration_ = std::move(*made);
  return true;
}

bool PrivateCallMedia::has_registration() {
  std::lock_guard lock(registration_mutex_);
  return static_cast<bool>(registration_);
}

void PrivateCallMedia::close() {
  // The watch must change before the mutex is taken. A registration in progress then either
  // finishes first and is picked up below, or sees ended() and refuses; in the reverse order one
  // could slip in after the slot was emptied.
  watch_.send(true);
  PrivateCallReceiverPtr registration;
  {
    std::lock_guard lock(registration_mutex_);
    // Moved out so that end() runs without the mutex held.
    registration = std::move(registration_);
  }
  if (registration) registration->end();
}

media_bindings::RtcConfiguration loopback_private_configuration() {
  media_bindings::RtcConfiguration configuration;
  configuration.continual_gathering_policy = 1;
  configuration.ice_transport_type = 3;
  return configuration;
}

CallResult<std::shared_ptr<PrivateCallMedia>> create_private_media(CallMediaKit& kit, PrivateMediaRequest request) {
  auto peer = kit.create_private_peer(request.configuration, request.hybrid);
  if (!peer) {
    sodium_memzero(request.session_key.data(), request.session_key.size());
    return private_unavailable();
  }
  // The stream key has to be derived before the session key is wiped; the failure path above wipes
  // it as well.
  auto record = derive_private_stream_key(request.call_id, request.peer_device_key, request.lane, request.session_key);
  sodium_memzero(request.session_key.data(), request.session_key.size());
  return std::make_shared<PrivateCallMedia>(std::move(request.identity), std::move(peer).value(), std::move(record),
                                            request.passive, request.hybrid);
}

void private_media_candidate_handler(const CallMediaEnv& env, const std::weak_ptr<PrivateCallMedia>& weak_media,
                                     const std::weak_ptr<CallMediaSession>& weak_session, const Candidate& candidate) {
  auto media = weak_media.lock();
  if (!media || media->ended() || !media->admission_open()) return;

  // A candidate that fails this test falls through to the marker path, where parse_private_marker
  // refuses any address but 127.0.0.1.
  if (media->hybrid() && media->direct_consent() && is_direct_candidate(candidate.sdp)) {
    auto session = weak_session.lock();
    if (!session) return;
    auto state = hybrid_direct_state(env, *session);
    if (!state) return;
    auto batch = sign_candidate_batch(session->identity, state->endpoint, std::vector<Candidate>{candidate});
    if (!batch) return;
    (void)emit_call_media_event(env, *session, CandidatesEvent{std::move(batch).value(), std::string("direct")});
    return;
  }

  if (candidate.sdpMLineIndex != 0) return;
  const auto marker = parse_private_marker(candidate.sdp);
  if (!marker) return;
  // The listening side publishes its listener; the dialling side its dialer
  // (or, should its ICE offer a listener too, that one).
  if (media->passive()) {
    if (!marker->passive || marker->port < kMinLoopbackIcePort) return;
  } else if (marker->passive ? marker->port < kMinLoopbackIcePort : marker->port != kPrivateMarkerPort) {
    return;
  }
  Candidate published{private_marker_text(marker->priority, kPrivateMarkerPort, media->passive()), candidate.sdpMid, 0};

  if (media->passive()) {
    const auto& transport = env.private_transport;
    auto admission = media->admission();
    if (!transport || !admission) return;
    const auto& identity = media->identity();
    // Registration uses the listener's real port and comes before publishing, so the peer gets no
    // marker while nothing is registered to receive its stream. A second listener candidate is
    // refused here and ends the handler.
    const bool registered = media->register_receiver_once([&]() -> std::optional<PrivateCallReceiverPtr> {
      auto made = register_private_call_receiver(*transport, identity.local_account, identity.peer_account,
                                                 identity.peer_device, media->stream_record(), marker->port,
                                                 media->peer()->loopback_dial(marker->port), *admission);
      if (!made) return std::nullopt;
      return std::move(made).value();
    });
    if (!registered) return;
  }

  auto session = weak_session.lock();
  if (!session) return;
  std::lock_guard lock(session->candidates_mutex);
  // Only the first marker is kept; later ones are dropped while the buffer holds an entry.
  if (session->candidates.empty()) session->candidates.push_back(std::move(published));
}

CallResult<AdmittedMarker> admit_private_marker(const PrivateCallMedia& media, const PublicKey& peer_key,
                                                CandidateBatch batch) {
  auto candidate = verify_private_call_marker(media.identity(), peer_key, std::move(batch));
  if (!candidate) return core::unexpected(std::move(candidate).error());
  const auto marker = parse_private_marker(candidate->sdp);
  // The roles must be opposite: a passive device accepts only an active marker, and the other way
  // round.
  if (!marker || marker->port != kPrivateMarkerPort || marker->passive == media.passive() ||
      candidate->sdpMLineIndex != 0) {
    return private_unavailable();
  }
  // The parser tolerates variants, so the text is rebuilt and compared: foundation 7, "TCP" or an
  // eleventh token fails here although it parsed.
  if (private_marker_text(marker->priority, kPrivateMarkerPort, marker->passive) != candidate->sdp) {
    return private_unavailable();
  }
  return AdmittedMarker{std::move(candidate).value(), marker->passive, marker->priority};
}

asio::awaitable<CallResult<void>> admit_private_call_candidates(CallMediaEnv env, CallMediaSessionPtr session,
                                                                std::shared_ptr<PrivateCallMedia> media,
                                                                CandidateBatch batch) {
  // Held across every co_await below, so the state tested next still stands, for other holders of
  // this lock, when candidates_applied is set at the end.
  auto lock = co_await session->negotiation_lock.lock();
  auto& state = session->negotiation;
  if (state.revision != 0 || !state.answered || state.candidates_applied || !call_media_active(env, *session)) {
    co_return call_media_unavailable();
  }
  auto admitted = admit_private_marker(*media, session->peer_key, std::move(batch));
  if (!admitted) co_return core::unexpected(std::move(admitted).error());
  auto admission = media->admission();
  // claim_admitted comes last because it changes state: a refusal by an earlier test leaves the
  // claim free.
  if (!admission || !media->admission_open() || media->ended() || !media->claim_admitted()) {
    co_return private_unavailable();
  }
  // From here a failure lets a later marker try again.
  struct Release {
    PrivateCallMedia& media;
    bool keep = false;
    // Runs on each early co_return and on an exception alike, so no failure path has to release
    // the claim itself.
    ~Release() {
      if (!keep) media.release_admitted();
    }
  } release{*media};

  std::optional<PrivateCallerStream> stream;
  std::string remote;
  if (!admitted->peer_passive) {
    // The peer dials, so its port 9 stays as it is; its stream comes in through the receiver
    // registered by the candidate handler.
    remote = private_marker_text(admitted->priority, kPrivateMarkerPort, false);
  } else {
    // This side dials: the stream first, then a loopback listener into it.
    if (!env.private_transport) co_return private_unavailable();
    const auto& identity = media->identity();
    auto connecting = connect_private_call_stream(*env.private_transport, identity.local_account,
                                                  identity.peer_account, identity.peer_device,
                                                  media->stream_record(), *admission, media->watch());
    auto setup = co_await std::move(connecting);
    if (!setup || !std::holds_alternative<PrivateCallerStream>(*setup)) co_return private_unavailable();
    stream.emplace(std::move(std::get<PrivateCallerStream>(*setup)));
    boost::system::error_code error;
    const auto port = stream->listener->local_endpoint(error).port();
    if (error) co_return private_unavailable();
    remote = private_marker_text(admitted->priority, port, true);
  }
  const Candidate remote_candidate{remote, admitted->candidate.sdpMid, admitted->candidate.sdpMLineIndex};
  auto kit_candidate = validate_ice_candidate(remote_candidate);
  if (!kit_candidate) co_return core::unexpected(std::move(kit_candidate).error());
  auto pending = media->peer()->add_ice_candidate(*kit_candidate);
  auto adding = bounded_operation(*env.clock, std::move(pending));
  if (auto added = co_await std::move(adding); !added) co_return private_unavailable();

  // Forwarding starts only once the candidate was accepted; on an earlier failure the stream is
  // destroyed with this coroutine. The task is detached, so the media watch is what tells it to
  // stop.
  if (stream) {
    const auto& transport = *env.private_transport;
    asio::co_spawn(asio::make_strand(transport.executor),
                   private_call_caller_task(transport, std::move(*stream), media->watch()), asio::detached);
  }
  state.candidates_applied = true;
  release.keep = true;
  co_return CallResult<void>{};
}

} // namespace vorn::peerweave
