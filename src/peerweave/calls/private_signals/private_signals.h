#pragma once

// The signed signals of a private call: its offer and answer, whose SDP must
// keep every address on loopback and carry no candidate at all, and its one
// marker candidate, which tells the peer which TCP role this device's
// loopback ICE takes. They are signed with the direct layer's signing bytes
// under their own kind labels, so a private signal can never pass for an
// ordinary direct one, nor an offer for an answer.
//
// Every refusal is "Invalid Peerweave direct signal". Pure functions; the
// kit's parser (the last step of a received description) lives in
// private_signals_kit.h so these rules build and fuzz without the kit.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <string_view>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

inline constexpr std::string_view kPrivateCallMarkerKind = "private-call-marker";
inline constexpr std::string_view kPrivateCallOfferKind = "private-call-offer";
inline constexpr std::string_view kPrivateCallAnswerKind = "private-call-answer";

enum class PrivateDescriptionKind : std::uint8_t { offer = 0, answer = 1 };

[[nodiscard]] std::string_view private_description_label(PrivateDescriptionKind kind);

// Whether an SDP is fit for a private call: one BUNDLE group naming every
// mid in order, connection, origin and RTCP addresses on loopback or
// unspecified, and no candidate, end-of-candidates, remote-candidates or
// source-filter line.
[[nodiscard]] bool check_private_sdp(std::string_view sdp);

// A batch of exactly this candidate, signed from this device's side.
[[nodiscard]] SignalResult<CandidateBatch> sign_private_call_marker(const LinkIdentity& identity,
                                                                    const SigningKey& key, Candidate candidate);
// The one candidate of the peer's marker batch, once its form and signature
// hold.
[[nodiscard]] SignalResult<Candidate> verify_private_call_marker(const LinkIdentity& identity,
                                                                 const PublicKey& peer, CandidateBatch batch);

// The SDP signed verbatim under the kind's label.
[[nodiscard]] SignalResult<Description> sign_private_description(const LinkIdentity& identity,
                                                                 const SigningKey& key, PrivateDescriptionKind kind,
                                                                 std::string_view sdp);
// The checks of a received private description that need no SDP parser: the
// private SDP test, the fingerprint exactly as the SDP gives it, the
// signature.
[[nodiscard]] SignalResult<void> check_private_description(const LinkIdentity& identity, const PublicKey& peer,
                                                           PrivateDescriptionKind kind,
                                                           const Description& description);

} // namespace vorn::peerweave
