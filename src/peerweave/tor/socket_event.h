#pragma once

// TorSocketEvent: the compact JSON records on a Tor layer onEvent channel,
// `type` first, members in a fixed order:
//   {"type":"ready","socketId":…,"remoteTlsDeviceKey":"<64 hex>"}
//   {"type":"packet","socketId":…,"packet":[0-255,…]}
//   {"type":"close","socketId":…}
//   {"type":"privatecallready","generation":…}
// A packet of 262,220 bytes is about 1 MB of JSON, so packets are written by
// hand into one reserved buffer instead of through a JSON tree.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave {

[[nodiscard]] std::string tor_ready_event(std::string_view socket_id, const DeviceKey& remote_key);
[[nodiscard]] std::string tor_packet_event(std::string_view socket_id, std::span<const std::uint8_t> packet);
[[nodiscard]] std::string tor_close_event(std::string_view socket_id);
[[nodiscard]] std::string tor_private_call_ready_event(std::string_view generation);

} // namespace vorn::peerweave
