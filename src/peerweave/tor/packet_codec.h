#pragma once

// Onion socket packets as the web interface sees them: JSON arrays of byte
// values, one number 0-255 per byte. A packet of 262,220 bytes is about 1 MB
// of JSON, so both directions are written by hand and never go through a
// generic JSON tree of their own:
//
// - encoding: core::append_byte_array_json (vorn/core/json_bytes.h).
// - decode_packet_array: reads such an array from JSON text. Strict: blanks
//   between tokens allowed, every element a plain integer 0-255 (no sign,
//   fraction, exponent or leading zero), at most `max_bytes` elements; anything
//   else gives nothing.
// - packet_from_argument: the `packet` argument the command bridge has bound
//   (already checked as a list of u8), copied straight into bytes; nothing
//   when it holds anything else or more than `max_bytes` elements.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/core/json_bytes.h"

namespace vorn::peerweave {

[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_packet_array(std::string_view text,
                                                                         std::size_t max_bytes);

[[nodiscard]] std::optional<std::vector<std::uint8_t>> packet_from_argument(const nlohmann::json& value,
                                                                          std::size_t max_bytes);

} // namespace vorn::peerweave
