#pragma once

// Hexadecimal text: unsigned numbers as /proc and stack traces print them
// (digits only, no "0x", no sign, either letter case), bytes as lower-case
// digit pairs, and the textual form of a UUID.
//
// Thread-safety: pure.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::core {

// The value of one hexadecimal digit of either letter case, or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The same for lower-case digits only: -1 for 'A' to 'F' too.
[[nodiscard]] constexpr int lower_hex_digit_value(char c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c); }

// None for an empty text, any other character, or a value past 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// Two lower-case digits a byte, high nibble first. The result is reserved at
// its final size, so secret bytes are never left behind in a grown buffer.
[[nodiscard]] inline std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kLowerHexDigits[byte >> 4]);
    text.push_back(kLowerHexDigits[byte & 0x0f]);
  }
  return text;
}

[[nodiscard]] inline std::string to_lower_hex(std::string_view bytes) {
  return to_lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
[[nodiscard]] inline std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kLowerHexDigits[bytes[i] >> 4]);
    text.push_back(kLowerHexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

} // namespace vorn::core
