#include "peerweave/calls/call_media/call_negotiation.h"

#include <sodium.h>

#include <chrono>
#include <set>
#include <utility>

#include <vorn/core/clock.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/calls/call_media/call_tasks.h"
#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/calls/private_signals/private_signals_kit.h"
#include "peerweave/calls/private_transport/private_call_peer.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/signal_kit.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;
namespace asio = boost::asio;

constexpr std::chrono::seconds kFirstCandidatesWait{1};
constexpr std::chrono::seconds kRenewalGatherWait{3};

template <typename T>
core::Unexpected<std::string> error_of(CallResult<T>& result) {
  return core::unexpected(std::move(result).error());
}

Candidate candidate_record(const mb::IceCandidate& candidate) {
  return Candidate{candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index};
}

// Keeps the candidate buffer filled (on a private route through the
// marker handler) and wakes the gathering wait; both hold the session weakly.
void register_call_observers(const CallMediaEnv& env, const CallMediaSessionPtr& session) {
  std::weak_ptr<CallMediaSession> weak = session;
  CallPeerEvents events;
  events.gathering = [weak](mb::IceGatheringState state) {
    if (state != mb::IceGatheringState::complete) return;
    if (auto s = weak.lock()) s->gather_notify.notify_all();
  };
  if (session->private_media) {
    std::weak_ptr<PrivateCallMedia> media = session->private_media;
    events.candidate = [env, media, weak](const mb::IceCandidate& candidate) {
      private_media_candidate_handler(env, media, weak, candidate_record(candidate));
    };
  } else {
    events.candidate = [weak](const mb::IceCandidate& candidate) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->candidates_mutex);
      s->candidates.push_back(candidate_record(candidate));
    };
  }
  session->peer->observe(std::move(events));
}

// What a route gives a call: this device's name for itself, the peer's key,
// the key the call's signals are signed with, and on a private route the
// Tor layer's admission of the peer device.
struct RouteMaterial {
  std::string local_device;
  PublicKey peer_key{};
  std::optional<SigningKey> signing_key;
  std::optional<ChangeWatcher> admission;
};

asio::awaitable<CallResult<RouteMaterial>> route_material(CallMediaEnv env, const CallBeginRequest& request,
                                                          CallRoute route) {
  RouteMaterial material;
  if (route != CallRoute::direct) {
    if (env.tor == nullptr) co_return core::unexpected(std::string(kTorUnavailable));
    auto peer = prepare_private_call_peer(*env.tor, request.account_id, request.peer_account, request.peer_device);
    if (!peer) co_return error_of(peer);
    material.local_device = peer->local_device;
    material.peer_key = peer->peer_device_key;
    auto signing_key = SigningKey::from_seed(peer->device_seed);
    if (!signing_key) co_return call_media_unavailable_for_libraries();
    material.signing_key = std::move(*signing_key);
    material.admission = std::move(peer->admission);
    co_return material;
  }
  auto admitted = env.layer->lookup_admitted_peer(request.account_id, request.peer_account, request.peer_device);
  if (!admitted) co_return error_of(admitted);
  if (!env.endpoint_key) co_return call_media_unavailable();
  auto pending_key = env.endpoint_key(request.account_id);
  auto endpoint_key = co_await std::move(pending_key);
  if (!endpoint_key) co_return error_of(endpoint_key);
  material.local_device = admitted->local_device_id;
  material.peer_key = admitted->key;
  material.signing_key = std::move(endpoint_key).value();
  co_return material;
}

// Private routes sign the SDP verbatim under their own labels; the direct
// route signs it normalised, with its candidates.
SignalResult<Description> sign_call_description(const CallMediaSession& session, const CallLaneIdentity& identity,
                                                bool answer, std::string_view sdp,
                                                std::span<const Candidate> candidates) {
  if (session.private_media) {
    return sign_private_description(identity, *session.endpoint_key,
                                    answer ? PrivateDescriptionKind::answer : PrivateDescriptionKind::offer, sdp);
  }
  return sign_description(identity, *session.endpoint_key, answer, embed_candidates(sdp, candidates));
}

SignalResult<mb::SessionDescription> verify_call_description(bool private_route, const CallLaneIdentity& identity,
                                                             const PublicKey& peer, bool answer,
                                                             const Description& description) {
  if (private_route) {
    return verify_private_description(identity, peer,
                                      answer ? PrivateDescriptionKind::answer : PrivateDescriptionKind::offer,
                                      description);
  }
  return verify_description(identity, peer, answer, description);
}

// The parent checks of a share request, against the running voice session.
CallResult<CallMediaSessionPtr> share_parent(const CallMediaEnv& env, const CallBeginRequest& request,
                                             bool private_route) {
  auto parent = find_call_media(env, request.window, request.account_id, request.screen->parentId);
  if (!parent) return error_of(parent);
  const auto& p = **parent;
  const bool local_share = request.screen->source.has_value();
  if (p.parent_id || p.identity.peer_account != request.peer_account ||
      p.identity.peer_device != request.peer_device ||
      p.peer->connection_state() != mb::PeerConnectionState::connected ||
      static_cast<bool>(p.private_media) != private_route ||
      (p.private_media && p.private_media->hybrid() != request.hybrid_route.value_or(false)) ||
      local_share == request.offer.has_value()) {
    return call_media_unavailable();
  }
  return parent;
}

asio::awaitable<CallResult<CallBegun>> negotiate(CallMediaEnv env, CallMediaSessionPtr session, bool share,
                                                 bool allow_screen_sound) {
  auto& clock = *env.clock;
  auto pending = session->answerer ? session->peer->create_answer() : session->peer->create_offer({});
  auto create = bounded_operation(clock, std::move(pending));
  auto local = co_await std::move(create);
  if (!local) co_return error_of(local);
  auto checked = check_call_sdp(local->sdp, share, session->answerer, allow_screen_sound);
  if (!checked) co_return error_of(checked);
  if (*checked != session->screen_sound) co_return call_media_unavailable();
  auto set_pending = session->peer->set_local_description(*local);
  auto set = bounded_operation(clock, std::move(set_pending));
  auto set_result = co_await std::move(set);
  if (!set_result) co_return error_of(set_result);

  // A private description carries no candidate: the marker follows it.
  std::vector<Candidate> candidates;
  if (!session->private_media) {
    if (session->peer->ice_gathering_state() != mb::IceGatheringState::complete) {
      auto wait = session->gather_notify.wait();
      auto bounded = core::with_timeout(clock, kFirstCandidatesWait, std::move(wait));
      (void)co_await std::move(bounded);
    }
    if (!call_media_active(env, *session)) co_return call_media_unavailable();
    std::lock_guard lock(session->candidates_mutex);
    candidates = session->candidates;
  }
  auto description = sign_call_description(*session, session->identity, session->answerer, local->sdp, candidates);
  if (!description) co_return error_of(description);

  // Both tasks run detached; each holds the session weakly.
  auto candidates_task = env.runtime->spawn(call_candidates_task(env, session, std::move(candidates)));
  auto connection_task = env.runtime->spawn(call_connection_task(env, session));
  co_return CallBegun{session->id, std::move(description).value()};
}

} // namespace

nlohmann::ordered_json call_begun_json(const CallBegun& begun) {
  nlohmann::ordered_json out;
  out["id"] = begun.id;
  out["description"] = core::json_encode(begun.description);
  return out;
}

asio::awaitable<CallResult<CallBegun>> call_media_begin(CallMediaEnv env, CallBeginRequest request) {
  if (request.window != "main") co_return call_media_unavailable();
  if (auto scope = parse_account_scope("central", request.account_id); !scope) {
    co_return core::unexpected(std::move(scope).error());
  }
  auto route = settle_call_route(request.private_route, request.hybrid_route, request.direct_allowed,
                                 request.ice_servers.size());
  if (!route) co_return error_of(route);
  auto tag = parse_hex_tag16(request.call_id);
  if (!tag) co_return error_of(tag);
  auto media_key = parse_hex32(request.media_key);
  if (!media_key) co_return error_of(media_key);
  const bool private_route = *route != CallRoute::direct;
  const bool hybrid = *route == CallRoute::hybrid;
  auto material_pending = route_material(env, request, *route);
  auto material = co_await std::move(material_pending);
  if (!material) co_return error_of(material);

  const bool share = request.screen.has_value();
  MediaKey session_key = *media_key;
  std::string parent_digest;
  std::optional<VideoKind> kind;
  if (share) {
    auto parent = share_parent(env, request, private_route);
    if (!parent) co_return error_of(parent);
    kind = request.screen->kind;
    parent_digest = (*parent)->identity.session_id;
    auto derived = share_key(*tag, *media_key, *kind);
    if (!derived) co_return error_of(derived);
    sodium_memzero(session_key.data(), session_key.size());
    session_key = *derived;
  }
  auto lane_digest = call_lane_digest(*route, kind, parent_digest, *tag, session_key);
  if (!lane_digest) co_return error_of(lane_digest);
  auto session = std::make_shared<CallMediaSession>();
  session->identity = CallLaneIdentity{request.account_id, material->local_device, request.peer_account,
                                       request.peer_device, std::move(*lane_digest), Route::direct};
  session->answerer = request.offer.has_value();
  const bool allow_screen_sound = kind == VideoKind::screen;

  std::optional<mb::SessionDescription> offer;
  if (request.offer) {
    auto checked = check_call_sdp(request.offer->sdp, share, false, allow_screen_sound);
    if (!checked) co_return error_of(checked);
    session->screen_sound = *checked;
    auto verified = verify_call_description(private_route, session->identity, material->peer_key, false, *request.offer);
    if (!verified) co_return error_of(verified);
    offer = std::move(verified).value();
  }

  auto configuration = private_route && !hybrid
                           ? CallResult<mb::RtcConfiguration>(loopback_private_configuration())
                           : env.layer->build_rtc_configuration(Route::direct, request.ice_servers);
  if (!configuration) co_return error_of(configuration);
  if (env.kit == nullptr) co_return call_media_unavailable();
  session->slot = !kind ? 0 : (*kind == VideoKind::screen ? 1 : 2);
  if (private_route) {
    PrivateMediaRequest media;
    media.configuration = *configuration;
    media.identity = session->identity;
    media.peer_device_key = material->peer_key;
    media.call_id = *tag;
    media.session_key = session_key;
    media.passive = session->answerer;
    media.lane = static_cast<std::uint8_t>(session->slot);
    media.hybrid = hybrid;
    auto made = create_private_media(*env.kit, std::move(media));
    if (!made) co_return error_of(made);
    session->private_media = std::move(made).value();
    session->peer = session->private_media->peer();
    if (!material->admission) co_return call_media_unavailable();
    auto attached = session->private_media->attach_admission(std::move(*material->admission));
    if (!attached) co_return error_of(attached);
  } else {
    auto peer = env.kit->create_peer(*configuration);
    if (!peer) co_return call_media_unavailable();
    session->peer = std::move(peer).value();
  }
  if (offer) {
    auto remote_pending = session->peer->set_remote_description(*offer);
    auto remote = bounded_operation(*env.clock, std::move(remote_pending));
    auto applied = co_await std::move(remote);
    if (!applied) co_return error_of(applied);
  }

  CallLaneRequest lane_request;
  lane_request.identity = session->identity;
  lane_request.session_key = session_key;
  lane_request.share = kind;
  if (share) lane_request.source = request.screen->source;
  lane_request.audio = request.audio_settings.value_or(PeerAudioSettings{});
  lane_request.private_route = private_route;
  lane_request.answerer = session->answerer;
  lane_request.offer_screen_sound = session->screen_sound;
  auto built = env.kit->build_lane(*session->peer, lane_request);
  sodium_memzero(lane_request.session_key.data(), lane_request.session_key.size());
  sodium_memzero(session_key.data(), session_key.size());
  if (!built) co_return error_of(built);

  session->id = new_session_id();
  if (share) session->parent_id = request.screen->parentId;
  session->share_kind = kind;
  session->local_share = share && request.screen->source.has_value();
  session->screen_sound = session->screen_sound || built->screen_sound;
  session->events = std::move(request.events);
  session->endpoint_key = std::move(material->signing_key);
  session->peer_key = material->peer_key;
  session->lane = std::move(built->lane);
  session->sender.kind = kind.value_or(VideoKind::screen);
  session->sender.configured_max = built->configured_max_bitrate;
  session->negotiation.answered = session->answerer;

  const bool registered = env.registry->insert(session, [&] { return call_media_live(env, *session); });
  if (!registered) {
    std::lock_guard lock(session->lane_mutex);
    session->lane.reset();
    if (session->private_media) session->private_media->close();
    session->peer->close();
    co_return call_media_unavailable();
  }
  register_call_observers(env, session);
  auto negotiation = negotiate(env, session, share, allow_screen_sound);
  auto begun = co_await std::move(negotiation);
  if (!begun) close_call_media(env, session->id);
  co_return begun;
}

CallResult<CallLaneIdentity> ice_restart_binding(const CallMediaSession& session, std::uint32_t revision) {
  auto identity = session.identity;
  if (revision == 0) return identity;
  auto digest = ice_restart_digest(identity.session_id, revision);
  if (!digest) return core::unexpected(std::move(digest).error());
  identity.session_id = std::move(*digest);
  return identity;
}

asio::awaitable<CallResult<void>> call_media_apply(CallMediaEnv env, std::string window, std::string account_id,
                                                   std::string id, std::optional<std::uint32_t> revision_argument,
                                                   Description answer) {
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return error_of(found);
  auto session = std::move(found).value();
  const auto revision = revision_argument.value_or(0);
  if (session->private_media && revision != 0) co_return call_media_unavailable();
  auto checked = check_call_sdp(answer.sdp, session->parent_id.has_value(), true, session->screen_sound);
  if (!checked) co_return error_of(checked);
  if (*checked != session->screen_sound) co_return call_media_unavailable();
  auto binding = ice_restart_binding(*session, revision);
  if (!binding) co_return error_of(binding);
  auto verified = verify_call_description(static_cast<bool>(session->private_media), *binding, session->peer_key,
                                          true, answer);
  if (!verified) co_return error_of(verified);

  auto lock = co_await session->negotiation_lock.lock();
  auto& state = session->negotiation;
  if (!session->offerer() || state.revision != revision || state.answered || !call_media_active(env, *session)) {
    co_return call_media_unavailable();
  }
  auto pending = session->peer->set_remote_description(*verified);
  auto set = bounded_operation(*env.clock, std::move(pending));
  auto applied = co_await std::move(set);
  if (!applied) co_return error_of(applied);
  state.answered = true;
  co_return CallResult<void>{};
}

namespace {

// Adds the peer's candidates in batch order while `still_allowed` holds; the
// first failure drops the rest.
asio::awaitable<CallResult<void>> add_candidates(CallMediaEnv env, CallMediaSessionPtr session,
                                                 std::vector<mb::IceCandidate> candidates,
                                                 std::function<bool()> still_allowed) {
  for (const auto& candidate : candidates) {
    if (!still_allowed()) co_return call_media_unavailable();
    auto pending = session->peer->add_ice_candidate(candidate);
    auto add = bounded_operation(*env.clock, std::move(pending));
    auto added = co_await std::move(add);
    if (!added) co_return error_of(added);
  }
  co_return CallResult<void>{};
}

// A hybrid call's real candidates, while its direct route is allowed; as
// often as they come, but no more different ones than a device gathers.
asio::awaitable<CallResult<void>> hybrid_direct_candidates(CallMediaEnv env, CallMediaSessionPtr session,
                                                           CandidateBatch batch) {
  for (const auto& candidate : batch.candidates) {
    if (!is_direct_candidate(candidate.sdp)) co_return call_media_unavailable();
  }
  auto state = hybrid_direct_state(env, *session);
  if (!state) co_return call_media_unavailable();
  auto verified = verify_candidate_batch(session->identity, state->entry.key, batch);
  if (!verified) co_return error_of(verified);
  auto lock = co_await session->negotiation_lock.lock();
  if (!session->negotiation.answered || !call_media_active(env, *session)) co_return call_media_unavailable();
  // Repeats pass as often as they come; different candidates only up to the
  // bound, whichever batches they come in.
  auto& taken = session->hybrid_direct_remote;
  std::set<std::string> fresh;
  for (const auto& candidate : batch.candidates) {
    auto key = candidate.sdp + '\n' + candidate.sdpMid + '\n' + std::to_string(candidate.sdpMLineIndex);
    if (!taken.contains(key)) fresh.insert(std::move(key));
  }
  if (taken.size() + fresh.size() > kMaxHybridDirectCandidates) co_return call_media_unavailable();
  taken.merge(fresh);
  auto adding = add_candidates(env, session, std::move(verified).value(),
                               [env, session] { return hybrid_direct_state(env, *session).has_value(); });
  co_return co_await std::move(adding);
}

} // namespace

asio::awaitable<CallResult<void>> call_media_candidates(CallMediaEnv env, std::string window,
                                                        std::string account_id, std::string id, CandidateBatch batch,
                                                        std::optional<std::string> route_class) {
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return error_of(found);
  auto session = std::move(found).value();
  if (auto media = session->private_media) {
    const bool direct = route_class == std::optional<std::string>("direct");
    const bool private_class = route_class == std::optional<std::string>("private");
    if (media->hybrid() && direct) {
      auto hybrid_path = hybrid_direct_candidates(env, session, std::move(batch));
      co_return co_await std::move(hybrid_path);
    }
    if (private_class || (!media->hybrid() && !route_class)) {
      auto admission = admit_private_call_candidates(env, session, std::move(media), std::move(batch));
      co_return co_await std::move(admission);
    }
    co_return call_media_unavailable();
  }
  if (route_class && *route_class != "direct") co_return call_media_unavailable();

  auto verified = verify_candidate_batch(session->identity, session->peer_key, batch);
  if (!verified) co_return error_of(verified);
  auto lock = co_await session->negotiation_lock.lock();
  auto& state = session->negotiation;
  // After a restart the candidates travel in the signed descriptions.
  if (state.revision != 0) co_return CallResult<void>{};
  if (!state.answered || state.candidates_applied || !call_media_active(env, *session)) {
    co_return call_media_unavailable();
  }
  state.candidates_applied = true;
  auto adding = add_candidates(env, session, std::move(verified).value(),
                               [env, session] { return call_media_active(env, *session); });
  co_return co_await std::move(adding);
}

namespace {

asio::awaitable<CallResult<Description>> renew_locked(CallMediaEnv env, CallMediaSessionPtr session,
                                                      std::uint32_t revision, std::vector<IceService> ice_servers,
                                                      std::optional<Description> offer) {
  auto& clock = *env.clock;
  auto& state = session->negotiation;
  if (!state.answered || state.revision == 0xffffffffU || revision != state.revision + 1 ||
      offer.has_value() == session->offerer() || !call_media_active(env, *session)) {
    co_return call_media_unavailable();
  }
  auto binding = ice_restart_binding(*session, revision);
  if (!binding) co_return error_of(binding);
  const auto& context = *binding;
  const bool share = session->parent_id.has_value();
  std::optional<mb::SessionDescription> verified;
  if (offer) {
    auto checked = check_call_sdp(offer->sdp, share, false, session->screen_sound);
    if (!checked) co_return error_of(checked);
    if (*checked != session->screen_sound) co_return call_media_unavailable();
    auto read = verify_description(context, session->peer_key, false, *offer);
    if (!read) co_return error_of(read);
    verified = std::move(read).value();
  }
  auto configuration = env.layer->build_rtc_configuration(Route::direct, ice_servers);
  if (!configuration) co_return error_of(configuration);
  if (!session->peer->change_configuration(*configuration)) co_return call_media_unavailable();
  {
    std::lock_guard lock(session->candidates_mutex);
    session->candidates.clear();
  }
  CallResult<mb::SessionDescription> local = call_media_unavailable();
  if (verified) {
    auto remote_pending = session->peer->set_remote_description(*verified);
    auto remote = bounded_operation(clock, std::move(remote_pending));
    auto applied = co_await std::move(remote);
    if (!applied) co_return error_of(applied);
    auto answer_pending = session->peer->create_answer();
    auto answer = bounded_operation(clock, std::move(answer_pending));
    local = co_await std::move(answer);
  } else {
    mb::OfferOptions options;
    options.ice_restart = true;
    auto offer_pending = session->peer->create_offer(options);
    auto created = bounded_operation(clock, std::move(offer_pending));
    local = co_await std::move(created);
  }
  if (!local) co_return error_of(local);
  auto checked = check_call_sdp(local->sdp, share, session->answerer, session->screen_sound);
  if (!checked || *checked != session->screen_sound) co_return call_media_unavailable();
  auto set_pending = session->peer->set_local_description(*local);
  auto set = bounded_operation(clock, std::move(set_pending));
  auto set_result = co_await std::move(set);
  if (!set_result) co_return error_of(set_result);
  auto pause = clock.sleep_for(kRenewalGatherWait);
  co_await std::move(pause);
  if (!call_media_active(env, *session)) co_return call_media_unavailable();
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(session->candidates_mutex);
    candidates = session->candidates;
  }
  auto description =
      sign_description(context, *session->endpoint_key, session->answerer, embed_candidates(local->sdp, candidates));
  if (!description) co_return error_of(description);
  state.revision = revision;
  state.answered = session->answerer;
  co_return std::move(description).value();
}

} // namespace

asio::awaitable<CallResult<Description>> call_media_renew(CallMediaEnv env, std::string window,
                                                          std::string account_id, std::string id,
                                                          std::uint32_t revision, std::vector<IceService> ice_servers,
                                                          std::optional<Description> offer) {
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return error_of(found);
  auto session = std::move(found).value();
  if (session->private_media) co_return call_media_unavailable();
  auto lock = co_await session->negotiation_lock.lock();
  auto renewal = renew_locked(env, session, revision, std::move(ice_servers), std::move(offer));
  auto renewed = co_await std::move(renewal);
  if (!renewed) {
    lock.unlock();
    close_call_media(env, session->id);
  }
  co_return renewed;
}

CallResult<void> call_media_audio_settings(const CallMediaEnv& env, std::string_view window,
                                           std::string_view account_id, std::string_view id,
                                           const PeerAudioSettings& settings) {
  auto session = find_call_media(env, window, account_id, id);
  if (!session) return error_of(session);
  std::lock_guard lock((*session)->lane_mutex);
  auto& lane = (*session)->lane;
  if (!lane || !lane->apply_audio_settings(settings)) return call_media_unavailable();
  return {};
}

} // namespace vorn::peerweave
