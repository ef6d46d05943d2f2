#pragma once

// Unsigned hexadecimal numbers as /proc and stack traces print them: digits
// only (no "0x", no sign), either letter case.
//
// Thread-safety: pure.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vorn::core {

// None for an empty text, any other character, or a value past 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

} // namespace vorn::core
