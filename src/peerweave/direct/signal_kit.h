#pragma once

// The checks of received signals that end in the WebRTC kit's own parsers:
// a description must parse as an offer or answer and print back to the same
// fingerprint; a candidate must be one the kit builds. Candidates are read
// by our own reader of the kit's candidate form (signals.h), so that the kit
// builds each one once, when a link adds it.
//
// Thread-safety: pure; any thread.

#include <span>
#include <vector>

#include <vorn/media_bindings/types.h>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

// The parsed description (offer when `answer` is clear, else answer).
[[nodiscard]] SignalResult<media_bindings::SessionDescription> verify_description(const LinkIdentity& identity,
                                                                                  const PublicKey& peer,
                                                                                  bool answer,
                                                                                  const Description& description);

// The candidates as the kit builds them, in batch order.
[[nodiscard]] SignalResult<std::vector<media_bindings::IceCandidate>> verify_candidate_batch(
    const LinkIdentity& identity, const PublicKey& peer, const CandidateBatch& batch);

[[nodiscard]] SignalResult<media_bindings::IceCandidate> validate_ice_candidate(const Candidate& candidate);

} // namespace vorn::peerweave
