#pragma once

// Endpoint proofs: this device's signed statement that the DTLS endpoint of
// one of its direct links (named by the fingerprint of the link's local
// description) belongs to this device of this account and was set up for one
// peer device on one route. The web interface composes the statement; every
// field is checked against the link before anything is signed, so the
// interface cannot obtain a signature for anything else. This program only
// produces proofs.
//
// Thread-safety: pure; any thread. The caller reads the link's local
// fingerprint under the link's own lock.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

inline constexpr std::string_view kEndpointProofDomain = "vorn-peerweave-endpoint-fingerprint-v1";
inline constexpr std::string_view kPeerweaveProtocol = "vorn/peerweave/1";

// The compact text that is signed: {"domain":…,"proof":{…}} with the proof's
// keys in ascending byte order, after every check; "Invalid Peerweave direct
// signal" otherwise.
[[nodiscard]] SignalResult<std::string> endpoint_proof_message(const LinkIdentity& identity,
                                                               std::string_view local_fingerprint,
                                                               const nlohmann::json& proof);

// The signature of that text as 128 lower-case hexadecimal characters.
[[nodiscard]] SignalResult<std::string> sign_endpoint_proof(const LinkIdentity& identity, const SigningKey& key,
                                                            std::string_view local_fingerprint,
                                                            const nlohmann::json& proof);

} // namespace vorn::peerweave
