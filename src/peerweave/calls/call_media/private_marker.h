#pragma once

// The marker candidate of a private call: "candidate:1 1 tcp <priority>
// 127.0.0.1 <port> typ host tcptype active|passive", line index 0. A
// published marker always carries the port 9; it states only the TCP role of
// the device's loopback ICE, never an address.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::peerweave {

inline constexpr std::uint16_t kPrivateMarkerPort = 9;

struct PrivateMarker {
  std::uint32_t priority = 0;
  std::uint16_t port = 0;
  bool passive = false;
};

// The priority, port and role of a marker-shaped loopback TCP candidate
// line (its tokens: a "candidate:" foundation, "1", "tcp" in any case, a
// decimal priority, "127.0.0.1", a decimal port, "typ host tcptype", then
// "active" or "passive"); tokens after the tenth are not looked at.
[[nodiscard]] std::optional<PrivateMarker> parse_private_marker(std::string_view line);
[[nodiscard]] std::string private_marker_text(std::uint32_t priority, std::uint16_t port, bool passive);

} // namespace vorn::peerweave
