#include "vorn/tor_directory/hex.h"

#include <cassert>

namespace vorn::tor_directory {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_into(bytes, out);
  return out;
}

void hex_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  assert(out.size() == bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

core::Expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return core::unexpected(HexError{HexError::Kind::odd_length});
  if (text.size() != out.size() * 2) return core::unexpected(HexError{HexError::Kind::wrong_length});
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    if (hi < 0) return core::unexpected(HexError{HexError::Kind::invalid_character, text[i], i});
    const int lo = digit_value(text[i + 1]);
    if (lo < 0) return core::unexpected(HexError{HexError::Kind::invalid_character, text[i + 1], i + 1});
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

} // namespace vorn::tor_directory
