#pragma once

// Bytes as the web interface takes them: a JSON array of numbers 0-255. A
// large payload is about four times its size as text, so it is written by
// hand into the caller's text, reserving once, never through a JSON tree.
//
// Thread-safety: pure function.

#include <cstdint>
#include <span>
#include <string>

namespace vorn::core {

// Appends "[b0,b1,...]" to `out`.
inline void append_byte_array_json(std::string& out, std::span<const std::uint8_t> bytes) {
  // At most three digits and a comma per byte, plus the brackets.
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out.push_back('[');
  bool first = true;
  for (const std::uint8_t byte : bytes) {
    if (!first) out.push_back(',');
    first = false;
    if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
    if (byte >= 10) out.push_back(static_cast<char>('0' + (byte / 10) % 10));
    out.push_back(static_cast<char>('0' + byte % 10));
  }
  out.push_back(']');
}

} // namespace vorn::core
