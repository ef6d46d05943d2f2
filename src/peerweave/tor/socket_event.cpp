#include "peerweave/tor/socket_event.h"

#include <nlohmann/json.hpp>

#include "peerweave/tor/packet_codec.h"

namespace vorn::peerweave {

namespace {

// Texts go through the JSON writer (escaping); socket ids and generations
// are short, so this costs nothing next to a packet.
[[nodiscard]] std::string quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

} // namespace

std::string tor_ready_event(std::string_view socket_id, const DeviceKey& remote_key) {
  return R"({"type":"ready","socketId":)" + quoted(socket_id) + R"(,"remoteTlsDeviceKey":")" +
         to_lower_hex(remote_key) + "\"}";
}

std::string tor_packet_event(std::string_view socket_id, std::span<const std::uint8_t> packet) {
  std::string out = R"({"type":"packet","socketId":)" + quoted(socket_id) + R"(,"packet":)";
  core::append_byte_array_json(out, packet);
  out.push_back('}');
  return out;
}

std::string tor_close_event(std::string_view socket_id) {
  return R"({"type":"close","socketId":)" + quoted(socket_id) + "}";
}

std::string tor_private_call_ready_event(std::string_view generation) {
  return R"({"type":"privatecallready","generation":)" + quoted(generation) + "}";
}

} // namespace vorn::peerweave
