/*
 * Switches the direct route of a hybrid call on and off and tells whether it still holds. Consent
 * lives in three places that must move together: a flag on the private media, the ICE consent of
 * its peer connection, and a record in the session with the endpoint key. The page's command
 * gathers the key and configuration first, without holding a lock across a wait, then
 * `apply_call_direct_policy` makes the change under the policy lock. Where a switch cannot be
 * completed, the code falls back to dropping the record and revoking consent.
 */
#include "peerweave/calls/call_media/direct_policy.h"

#include <utility>

#include "peerweave/calls/call_media/call_tasks.h"
#include "peerweave/calls/call_media/private_media.h"

namespace vorn::peerweave {
namespace {

// Callers rely on this check before they dereference `private_media`, which may be null.
bool hybrid_media(const CallMediaSession& session) {
  return session.private_media && session.private_media->hybrid();
}

void empty_consent_record(CallMediaSession& session) {
  // Declared before the lock so that it is destroyed after the lock is released; the key is wiped
  // without holding up other readers of the record.
  std::optional<DirectConsent> dropped;  // wiped as it goes
  std::lock_guard lock(session.consent_mutex);
  dropped.swap(session.direct_consent);
}

// Consent off on the connection; false when the route ended or nothing was switched.
bool switch_consent_off(PrivateCallMedia& media) {
  // The flag goes down before the blocking ICE call, so `hybrid_direct_state` already answers
  // nothing while the switch is under way.
  if (media.ended()) return false;
  media.set_direct_consent(false);
  return media.peer()->set_ice_consent(false);
}

// The last resort when consent could not be switched cleanly; it reports failure even though the
// route ends up refused.
core::Unexpected<std::string> refuse_and_revoke(CallMediaSession& session) {
  empty_consent_record(session);
  session.private_media->revoke_direct_consent();
  return call_media_unavailable();
}

CallResult<void> allow_locked(const CallMediaEnv& env, CallMediaSession& session, SigningKey endpoint,
                              const std::optional<media_bindings::RtcConfiguration>& configuration) {
  auto& media = *session.private_media;
  const auto entry = direct_entry_for_session(env, session);
  if (!entry) return call_media_unavailable();
  // New servers are put in place before consent is switched on. If that fails, any consent from an
  // earlier allow is withdrawn too.
  if (configuration && !media.peer()->change_configuration(*configuration)) {
    empty_consent_record(session);
    (void)switch_consent_off(media);
    return call_media_unavailable();
  }
  // Changing the configuration takes time, in which the peer may have lost its admission or
  // changed its key, or the call may have ended. The entry is therefore looked up again and must
  // carry the same key.
  const auto again = direct_entry_for_session(env, session);
  if (!again || again->key != entry->key || !call_media_active(env, session)) {
    empty_consent_record(session);
    (void)switch_consent_off(media);
    return call_media_unavailable();
  }
  {
    // The record must be in place before the check by `hybrid_direct_state` below, which reads it
    // under this same lock; hence the narrow scope.
    std::lock_guard lock(session.consent_mutex);
    session.direct_consent = DirectConsent{std::move(endpoint), entry->local_device_id, entry->key};
  }
  if (!media.ended()) {
    media.set_direct_consent(true);
    if (media.peer()->set_ice_consent(true)) {
      // Admission is checked once more after the switch; if it was lost meanwhile, control falls
      // through to the revocation.
      if (hybrid_direct_state(env, session)) return {};
    } else {
      media.set_direct_consent(false);
    }
  }
  return refuse_and_revoke(session);
}

CallResult<void> refuse_locked(const CallMediaEnv& env, CallMediaSession& session) {
  record_route_quality(env, session, false, false, 0);
  empty_consent_record(session);
  if (switch_consent_off(*session.private_media)) return {};
  return refuse_and_revoke(session);
}

} // namespace

std::optional<AdmittedPeer> direct_entry_for_session(const CallMediaEnv& env, const CallMediaSession& session) {
  if (env.layer == nullptr) return std::nullopt;
  const auto& identity = session.identity;
  auto entry = env.layer->lookup_admitted_peer(identity.local_account, identity.peer_account, identity.peer_device);
  if (!entry || entry->local_device_id != identity.local_device) return std::nullopt;
  return std::move(entry).value();
}

std::optional<HybridDirectState> hybrid_direct_state(const CallMediaEnv& env, CallMediaSession& session) {
  if (!hybrid_media(session) || !session.private_media->direct_consent() || session.private_media->ended()) {
    return std::nullopt;
  }
  // Looked up before the consent lock is taken, so the direct layer is not called under it. The
  // result carries a copy of the key, which stays usable if the record is emptied afterwards.
  auto entry = direct_entry_for_session(env, session);
  if (!entry) return std::nullopt;
  std::lock_guard lock(session.consent_mutex);
  if (!session.direct_consent || session.peer_key != entry->key) return std::nullopt;
  return HybridDirectState{session.direct_consent->endpoint, std::move(entry).value()};
}

CallResult<void> apply_call_direct_policy(const CallMediaEnv& env, CallMediaSession& session,
                                          std::optional<SigningKey> endpoint, bool check_revision,
                                          std::uint32_t revision,
                                          std::optional<media_bindings::RtcConfiguration> configuration) {
  if (!hybrid_media(session)) return call_media_unavailable();
  // Held across the consent switch: one policy change of a session at a time.
  std::lock_guard lock(session.policy_mutex);
  if (check_revision) {
    // With revision 4 stored, a 3 or a repeated 4 succeeds without changing anything. A 5 is
    // stored before the switch is tried, so after a failure a retry needs 6.
    if (revision <= session.policy_revision) return {};
    session.policy_revision = revision;
  }
  if (endpoint) return allow_locked(env, session, std::move(*endpoint), configuration);
  return refuse_locked(env, session);
}

void refresh_hybrid_consent(const CallMediaEnv& env, CallMediaSession& session) {
  // A withdrawal lowers the flag, so later calls stop here instead of refusing again.
  if (!hybrid_media(session) || !session.private_media->direct_consent() || session.private_media->ended()) return;
  if (hybrid_direct_state(env, session)) return;
  (void)apply_call_direct_policy(env, session, std::nullopt, false, 0, std::nullopt);
}

boost::asio::awaitable<CallResult<void>> call_media_direct_policy(CallMediaEnv env, std::string window,
                                                                  std::string account_id, std::string id,
                                                                  bool allowed, std::uint32_t revision,
                                                                  std::optional<std::vector<IceService>> ice_servers) {
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return core::unexpected(std::move(found).error());
  auto session = std::move(found).value();
  if (!hybrid_media(*session) || revision == 0) co_return call_media_unavailable();
  {
    // Spares a stale request the key lookup. The lock is released before any wait, so
    // `apply_call_direct_policy` must compare the revision again.
    std::lock_guard lock(session->policy_mutex);
    if (revision <= session->policy_revision) co_return CallResult<void>{};
  }
  std::optional<SigningKey> endpoint;
  std::optional<media_bindings::RtcConfiguration> configuration;
  if (allowed) {
    if (!direct_entry_for_session(env, *session) || !env.endpoint_key) co_return call_media_unavailable();
    auto pending_key = env.endpoint_key(account_id);
    auto key = co_await std::move(pending_key);
    if (!key) co_return core::unexpected(std::move(key).error());
    endpoint.emplace(std::move(key).value());
    if (ice_servers) {
      auto built = env.layer->build_rtc_configuration(Route::direct, *ice_servers);
      if (!built) co_return core::unexpected(std::move(built).error());
      configuration = std::move(built).value();
    }
    // The call may have ended while the key was awaited.
    if (!call_media_active(env, *session)) co_return call_media_unavailable();
  }
  // An empty endpoint is what selects the refusal.
  co_return apply_call_direct_policy(env, *session, std::move(endpoint), true, revision, std::move(configuration));
}

} // namespace vorn::peerweave
