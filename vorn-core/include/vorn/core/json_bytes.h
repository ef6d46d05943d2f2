#pragma once

// Bytes as the web interface takes them: a JSON array of numbers 0-255. A
// large payload is about four times its size as text, so it is written by
// hand into the caller's text, sized once, never through a JSON tree.
//
// Thread-safety: pure function.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace vorn::core {

namespace json_bytes_detail {

// ",N" for every byte value, padded to four characters, with its length.
struct Entry {
  std::array<char, 4> text;
  std::uint8_t size;
};

constexpr std::array<Entry, 256> make_entries() {
  std::array<Entry, 256> entries{};
  for (unsigned value = 0; value < 256; ++value) {
    Entry entry{{',', '0', '0', '0'}, 1};
    if (value >= 100) entry.text[entry.size++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[entry.size++] = static_cast<char>('0' + (value / 10) % 10);
    entry.text[entry.size++] = static_cast<char>('0' + value % 10);
    entries[value] = entry;
  }
  return entries;
}

inline constexpr std::array<Entry, 256> kEntries = make_entries();

} // namespace json_bytes_detail

// Appends "[b0,b1,...]" to `out`. This sits on every packet's receive path,
// so each byte is one four-character copy from a table into text sized for
// the longest case; the text is cut to its length at the end.
inline void append_byte_array_json(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = out.size();
  // At most a comma and three digits per byte, plus the closing bracket.
  out.resize(start + bytes.size() * 4 + 1);
  char* const first = out.data() + start;
  char* at = first;
  for (const std::uint8_t byte : bytes) {
    const auto& entry = json_bytes_detail::kEntries[byte];
    std::memcpy(at, entry.text.data(), 4);
    at += entry.size;
  }
  *first = '[';  // the first entry's comma
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

} // namespace vorn::core
