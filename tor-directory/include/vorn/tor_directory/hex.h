#pragma once

// Hexadecimal text for digests and keys: written in lowercase, read in either
// case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {

[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// The same digits written into `out`, which holds exactly two per byte.
void hex_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out);

// Lowercase hexadecimal of a fixed-size key, kept in place (no allocation),
// for binding keys in loops.
template <std::size_t N>
class HexText {
 public:
  explicit HexText(const std::array<std::uint8_t, N>& bytes) { hex_encode_into(bytes, digits_); }
  [[nodiscard]] std::string_view view() const { return {digits_.data(), digits_.size()}; }

 private:
  std::array<char, 2 * N> digits_{};
};

// Decodes exactly N bytes (2N digits of either case).
template <std::size_t N>
[[nodiscard]] core::Expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text);

// Decodes any even number of digits into `out`.
[[nodiscard]] core::Expected<void, HexError> hex_decode_into(std::string_view text,
                                                             std::span<std::uint8_t> out);

template <std::size_t N>
core::Expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  if (text.size() % 2 != 0) return core::unexpected(HexError{HexError::Kind::odd_length});
  if (text.size() != 2 * N) return core::unexpected(HexError{HexError::Kind::wrong_length});
  std::array<std::uint8_t, N> out{};
  if (auto decoded = hex_decode_into(text, out); !decoded) return core::unexpected(decoded.error());
  return out;
}

} // namespace vorn::tor_directory
