#include "peerweave/direct/signal_kit.h"

#include <vorn/media_bindings/sdp.h>

namespace vorn::peerweave {

SignalResult<media_bindings::SessionDescription> verify_description(const LinkIdentity& identity,
                                                                    const PublicKey& peer, bool answer,
                                                                    const Description& description) {
  if (auto checked = check_description(identity, peer, answer, description); !checked) {
    return core::unexpected(std::move(checked).error());
  }
  const auto type = answer ? media_bindings::SdpType::answer : media_bindings::SdpType::offer;
  // What the kit will act on must carry the fingerprint that was signed: the
  // fingerprints it read are the lines its print would write, so they are
  // compared as they come out of the one parse.
  auto fingerprints = media_bindings::parse_session_fingerprints(type, description.sdp);
  if (!fingerprints || fingerprints->empty()) return invalid_signal();
  for (const auto& fingerprint : *fingerprints) {
    if (fingerprint.algorithm != "sha-256" || fingerprint.digest != description.fingerprint) return invalid_signal();
  }
  return media_bindings::SessionDescription{type, description.sdp};
}

SignalResult<std::vector<media_bindings::IceCandidate>> verify_candidate_batch(const LinkIdentity& identity,
                                                                              const PublicKey& peer,
                                                                              const CandidateBatch& batch) {
  if (auto checked = check_candidate_batch(identity, peer, batch); !checked) {
    return core::unexpected(std::move(checked).error());
  }
  // The forms were checked with the signed bytes; the kit reads the texts in
  // one go.
  std::vector<media_bindings::IceCandidate> out;
  out.reserve(batch.candidates.size());
  for (const auto& candidate : batch.candidates) {
    out.push_back({candidate.sdpMid, candidate.sdpMLineIndex, candidate.sdp});
  }
  if (!media_bindings::kit_accepts_ice_candidates(out)) return invalid_signal();
  return out;
}

SignalResult<media_bindings::IceCandidate> validate_ice_candidate(const Candidate& candidate) {
  if (!candidate_well_formed(candidate)) return invalid_signal();
  // The kit builds it again from this text when it is added; its print would
  // only restate what was signed.
  media_bindings::IceCandidate built{candidate.sdpMid, candidate.sdpMLineIndex, candidate.sdp};
  if (!media_bindings::kit_accepts_ice_candidate(built)) return invalid_signal();
  return built;
}

} // namespace vorn::peerweave
