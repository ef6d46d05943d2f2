#pragma once

// LiveKit access tokens: HS256 JSON Web Tokens signed with an API secret,
// naming the participant (`sub`), its display name and metadata, and the
// room grants under `video`. The loopback room service checks them; tests and
// the embedded default make them.
//
// Only HS256 is taken: a token with another `alg` (among them "none") is
// refused, the signature is compared in constant time, and `nbf`/`exp` are
// checked against the caller's clock.
//
// Thread-safety: free functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::livekit_room {

struct VideoGrant {
  bool room_join = false;
  std::string room;
  bool can_publish = true;
  bool can_subscribe = true;
  bool can_publish_data = true;
  // Source names as LiveKit writes them ("camera", "microphone",
  // "screen_share", "screen_share_audio"); empty: every source.
  std::vector<std::string> can_publish_sources;
  bool can_update_own_metadata = true;
  bool hidden = false;
};

struct AccessClaims {
  std::string api_key;   // `iss`
  std::string identity;  // `sub`
  std::string name;
  std::string metadata;
  std::int64_t not_before = 0;  // `nbf`, seconds since the epoch
  std::int64_t expires = 0;     // `exp`, seconds since the epoch
  VideoGrant video;
};

// A signed token for the claims.
[[nodiscard]] std::string make_access_token(const AccessClaims& claims, const std::string& api_secret);


// The claims of a token whose signature, issuer and times hold at `now`
// (seconds since the epoch); otherwise the reason as a text for the 401 answer.
[[nodiscard]] core::Expected<AccessClaims, std::string> verify_access_token(
    const std::string& token, const std::string& api_key, const std::string& api_secret, std::int64_t now);

} // namespace vorn::livekit_room
