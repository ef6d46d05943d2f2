#pragma once

// What every room test needs to join the loopback service: a join token made
// at run time, options that keep the connections on loopback, and a wait for
// the next event of one kind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/room.h"
#include "vorn/media_bindings/peer_connection_factory.h"

namespace vorn::livekit_room::testing {

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The claims of a join of `room` as `identity`, valid from 5 s ago for 10 minutes.
inline AccessClaims join_claims(const std::string& key, const std::string& identity,
                                const std::string& room = "lobby") {
  AccessClaims claims;
  claims.api_key = key;
  claims.identity = identity;
  claims.not_before = now_seconds() - 5;
  claims.expires = now_seconds() + 600;
  claims.video.room_join = true;
  claims.video.room = room;
  return claims;
}

// Every connection of these tests stays on loopback.
inline RoomOptions loopback_options() {
  RoomOptions options;
  options.factory_options.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
  return options;
}

// The next event of `type` (from `identity`, when one is named), skipping others.
inline std::optional<RoomEvent> wait_for_event(Room& room, RoomEventType type, const std::string& identity,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = room.next_event(std::chrono::seconds(1));
    if (event && event->type == type && (identity.empty() || event->participant_identity == identity)) return event;
  }
  return std::nullopt;
}

}  // namespace vorn::livekit_room::testing
