#pragma once

// The candidate a trickle message carries: the JSON text of a browser's
// RTCIceCandidateInit ({"candidate", "sdpMid", "sdpMLineIndex"}), written the
// same way by the room client and the loopback service, and read by both.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/media_bindings/types.h"

namespace vorn::livekit_room {

[[nodiscard]] inline std::string trickle_candidate_init(const media_bindings::IceCandidate& candidate) {
  return nlohmann::json{{"candidate", candidate.candidate},
                        {"sdpMid", candidate.sdp_mid},
                        {"sdpMLineIndex", candidate.sdp_mline_index}}
      .dump();
}

// Nothing when the text is not an object with a string "candidate"; a
// missing or mistyped "sdpMid" or "sdpMLineIndex" keeps its default.
[[nodiscard]] inline std::optional<media_bindings::IceCandidate> parse_trickle_candidate(std::string_view init_text) {
  const auto init = nlohmann::json::parse(init_text, nullptr, false);
  if (!init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) return std::nullopt;
  media_bindings::IceCandidate candidate;
  candidate.candidate = init["candidate"].get<std::string>();
  if (init.contains("sdpMid") && init["sdpMid"].is_string()) candidate.sdp_mid = init["sdpMid"].get<std::string>();
  if (init.contains("sdpMLineIndex") && init["sdpMLineIndex"].is_number_integer()) {
    candidate.sdp_mline_index = init["sdpMLineIndex"].get<int>();
  }
  return candidate;
}

} // namespace vorn::livekit_room
