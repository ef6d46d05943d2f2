#pragma once

// Parsing and printing of session descriptions and ICE candidates with the
// kit's own SDP code. A parse failure is a `BridgeException` of type
// syntax_error carrying the kit's message (line and reason).
//
// Thread-safety: any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/media_bindings/types.h"

namespace vorn::media_bindings {

// Parses and prints back in the kit's canonical form.
[[nodiscard]] BridgeResult<SessionDescription> parse_session_description(SdpType type,
                                                                         const std::string& sdp);
[[nodiscard]] BridgeResult<IceCandidate> parse_ice_candidate(const IceCandidate& candidate);
// Whether the kit builds an ICE candidate from it; nothing is printed back.
[[nodiscard]] bool kit_accepts_ice_candidate(const IceCandidate& candidate);
// The same for each of them, in order, false at the first the kit refuses.
// Building a kit candidate is its candidate parse plus a random id drawn from
// the process's secure generator for every candidate object made on the way,
// which costs more than the parse; here only the parse runs, over one scratch
// candidate for the whole list.
[[nodiscard]] bool kit_accepts_ice_candidates(std::span<const IceCandidate> candidates);

// A DTLS fingerprint as the kit read it: the hash name as written (for example
// "sha-256") and the digest in lower-case hexadecimal without colons.
struct SdpFingerprint {
  std::string algorithm;
  std::string digest;
  friend bool operator==(const SdpFingerprint&, const SdpFingerprint&) = default;
};

// Parses like parse_session_description but prints nothing back: the
// fingerprints of the parsed description, one per transport that carries one,
// in transport order. These are exactly the fingerprint lines the kit's print
// would write.
[[nodiscard]] BridgeResult<std::vector<SdpFingerprint>> parse_session_fingerprints(SdpType type,
                                                                                  const std::string& sdp);

[[nodiscard]] std::string_view sdp_type_name(SdpType type);  // "offer", "answer", ...

} // namespace vorn::media_bindings
