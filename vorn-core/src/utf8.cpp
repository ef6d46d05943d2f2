#include "vorn/core/utf8.h"

#include <cstdint>

namespace vorn::core {
namespace {

std::size_t utf8_sequence_length_impl(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  std::uint32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the longest prefix of an invalid sequence that a lossy decoder
// replaces with one U+FFFD (at least 1).
std::size_t invalid_prefix_length(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t want = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) want = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) want = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) want = 4;
  else return 1;
  std::size_t i = 1;
  while (i < want && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Second-byte limits that make the sequence impossible end it early.
    if (i == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) ||
                   (b0 == 0xF0 && b < 0x90) || (b0 == 0xF4 && b > 0x8F))) {
      break;
    }
    ++i;
  }
  return i;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  return text.empty() ? 0 : utf8_sequence_length_impl(text);
}

std::optional<DecodedScalar> decode_utf8_scalar(std::string_view text) {
  const std::size_t length = utf8_sequence_length(text);
  if (length == 0) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  char32_t value = length == 1 ? b0 : b0 & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return DecodedScalar{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes.substr(i));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

} // namespace vorn::core
