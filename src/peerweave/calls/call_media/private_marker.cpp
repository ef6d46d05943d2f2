/*
 * Reads and writes the marker line by fixed token positions. The parser is looser than the writer:
 * it takes another foundation, another case of "tcp" and trailing tokens, so a caller that needs
 * the exact text must rebuild it with private_marker_text and compare.
 */
#include "peerweave/calls/call_media/private_marker.h"

#include <vorn/core/text.h>

namespace vorn::peerweave {
namespace {

// Digits only: the kit never writes a sign.
template <typename T>
std::optional<T> plain_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return core::parse_decimal<T>(text);
}

} // namespace

std::optional<PrivateMarker> parse_private_marker(std::string_view line) {
  const auto tokens = core::split_ascii_white_space(line);
  if (tokens.size() < 10) return std::nullopt;
  // The prefix alone is 10 characters, so that size means an empty foundation.
  if (!tokens[0].starts_with("candidate:") || tokens[0].size() == 10) return std::nullopt;
  if (tokens[1] != "1" || !core::ascii_iequals(tokens[2], "tcp")) return std::nullopt;
  const auto priority = plain_decimal<std::uint32_t>(tokens[3]);
  const auto port = plain_decimal<std::uint16_t>(tokens[5]);
  if (!priority || tokens[4] != "127.0.0.1" || !port) return std::nullopt;
  if (tokens[6] != "typ" || tokens[7] != "host" || tokens[8] != "tcptype") return std::nullopt;
  if (tokens[9] != "active" && tokens[9] != "passive") return std::nullopt;
  return PrivateMarker{*priority, *port, tokens[9] == "passive"};
}

std::string private_marker_text(std::uint32_t priority, std::uint16_t port, bool passive) {
  return "candidate:1 1 tcp " + std::to_string(priority) + " 127.0.0.1 " + std::to_string(port) +
         " typ host tcptype " + (passive ? "passive" : "active");
}

} // namespace vorn::peerweave
