#pragma once

// Reading one Stream Deck plugin request out of the bytes a connection has
// sent so far, and the pieces of checking and answering it that need no
// socket: token comparison and the health and state bodies.
//
// A request is one head (ended by a blank line) and a body of the declared
// Content-Length. The head may arrive in any number of pieces; a request
// still incomplete past kStreamDeckMaxBuffered bytes is dropped.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

inline constexpr std::uint16_t kStreamDeckBridgePort = 47891;
inline constexpr std::size_t kStreamDeckMaxBuffered = 73'728;

struct StreamDeckRequest {
  std::string method;
  std::string path;   // the request target as sent
  std::string route;  // the target before the first "?"
  // Lower-cased names; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

enum class StreamDeckReadStep { need_more, drop, complete };

struct StreamDeckRead {
  StreamDeckReadStep step = StreamDeckReadStep::need_more;
  // Set when complete, and at need_more once the head is whole (its body
  // then holds what has come so far).
  std::optional<StreamDeckRequest> request;
};

// Decides what the bytes received so far make: a whole request, a reason to
// read on, or a connection to close unanswered. `peer_closed`: the peer has
// ended its sending side, so nothing more will come.
[[nodiscard]] StreamDeckRead read_streamdeck_request(std::string_view buffer, bool peer_closed);

// The declared length of one "content-length:" value: an unsigned decimal
// with an optional "+", anything else (or too large) counts as 0.
[[nodiscard]] std::uint64_t streamdeck_content_length(std::string_view value);

// The token a request presents: `x-vorn-token` when present, else the rest of
// an `authorization` value after "Bearer ", trimmed.
[[nodiscard]] std::optional<std::string> presented_streamdeck_token(const StreamDeckRequest& request);

// Equality whose time depends on the lengths only, never on where the texts differ.
[[nodiscard]] bool streamdeck_tokens_equal(std::string_view presented, std::string_view token);

[[nodiscard]] nlohmann::json streamdeck_health_body(const nlohmann::json& snapshot, std::uint16_t port);
[[nodiscard]] nlohmann::json streamdeck_state_body(const nlohmann::json& snapshot);

// Compact JSON with keys in byte order; "{}" when the value cannot be written
// (text that is not UTF-8).
[[nodiscard]] std::string streamdeck_json_text(const nlohmann::json& body);

// The request body as one JSON document; null when empty, invalid or followed by more text.
[[nodiscard]] nlohmann::json streamdeck_body_json(std::string_view body);

} // namespace vorn
