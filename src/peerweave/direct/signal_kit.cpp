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
  // The kit parses the text once more when the link takes it, and keeps that
  // parse. Here its candidate lines are read by our own reader, which takes
  // what the kit's candidate parser takes, and the kit parses the rest: for
  // everything but those lines the two texts get the same verdict, without
  // the kit's collection, which grows with the square of the candidates.
  const auto without_candidates = sdp_without_section_candidates(description.sdp);
  if (!without_candidates) return invalid_signal();
  // What the kit will act on must carry the fingerprint that was signed: the
  // fingerprints it read are the lines its print would write, so they are
  // compared as they come out of the parse.
  auto fingerprints = media_bindings::parse_session_fingerprints(type, *without_candidates);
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
  // The forms were checked with the signed bytes. The kit builds each
  // candidate when the link adds it; here our reader decides as its parser
  // would, so no candidate is built only to be thrown away.
  std::vector<media_bindings::IceCandidate> out;
  out.reserve(batch.candidates.size());
  for (const auto& candidate : batch.candidates) {
    if (!kit_reads_candidate(candidate.sdp)) return invalid_signal();
    out.push_back({candidate.sdpMid, candidate.sdpMLineIndex, candidate.sdp});
  }
  return out;
}

SignalResult<media_bindings::IceCandidate> validate_ice_candidate(const Candidate& candidate) {
  if (!candidate_well_formed(candidate)) return invalid_signal();
  // The kit builds it from this text when it is added; its print would only
  // restate what was signed.
  if (!kit_reads_candidate(candidate.sdp)) return invalid_signal();
  return media_bindings::IceCandidate{candidate.sdpMid, candidate.sdpMLineIndex, candidate.sdp};
}

} // namespace vorn::peerweave
