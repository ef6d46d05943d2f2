#pragma once

// Parsing and printing of session descriptions and ICE candidates with the
// kit's own SDP code. A parse failure is a `BridgeException` of type
// syntax_error carrying the kit's message (line and reason).
//
// Thread-safety: any thread.

#include <string>
#include <string_view>

#include "vorn/media_bindings/types.h"

namespace vorn::media_bindings {

// Parses and prints back in the kit's canonical form.
[[nodiscard]] BridgeResult<SessionDescription> parse_session_description(SdpType type,
                                                                         const std::string& sdp);
[[nodiscard]] BridgeResult<IceCandidate> parse_ice_candidate(const IceCandidate& candidate);

[[nodiscard]] std::string_view sdp_type_name(SdpType type);  // "offer", "answer", ...

} // namespace vorn::media_bindings
