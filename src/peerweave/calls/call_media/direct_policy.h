#pragma once

// The direct route of a hybrid call: real network paths beside the private
// route, only while the user allows them. `call_media_direct_policy` (the
// page's allow or refuse, under a revision that only grows) switches the
// isolated connection's ICE consent; while allowed, the session keeps the
// account's direct-endpoint key and the peer's direct-layer entry, with
// which its direct candidates are signed and checked. When the direct layer
// no longer admits the peer under the same device and key,
// `refresh_hybrid_consent` takes the consent back on its own, leaving the
// revision as it was.
//
// The policy lock is held across the consent switch, which blocks the
// calling thread until the kit's network thread has applied it.
//
// Thread-safety: any thread; lock order policy lock, then the consent
// record's; the registry lock is never held meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/calls/call_media/call_registry.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/policy_records.h"

namespace vorn::peerweave {

// The session's direct-layer entry, only while its local device is unchanged.
[[nodiscard]] std::optional<AdmittedPeer> direct_entry_for_session(const CallMediaEnv& env,
                                                                   const CallMediaSession& session);

struct HybridDirectState {
  SigningKey endpoint;
  AdmittedPeer entry;
};

// The allowed direct route of a hybrid session, when it still holds.
[[nodiscard]] std::optional<HybridDirectState> hybrid_direct_state(const CallMediaEnv& env,
                                                                   CallMediaSession& session);

// Allows (with an endpoint key) or refuses the direct route.
[[nodiscard]] CallResult<void> apply_call_direct_policy(
    const CallMediaEnv& env, CallMediaSession& session, std::optional<SigningKey> endpoint, bool check_revision,
    std::uint32_t revision, std::optional<media_bindings::RtcConfiguration> configuration);

void refresh_hybrid_consent(const CallMediaEnv& env, CallMediaSession& session);

[[nodiscard]] boost::asio::awaitable<CallResult<void>> call_media_direct_policy(
    CallMediaEnv env, std::string window, std::string account_id, std::string id, bool allowed,
    std::uint32_t revision, std::optional<std::vector<IceService>> ice_servers);

} // namespace vorn::peerweave
