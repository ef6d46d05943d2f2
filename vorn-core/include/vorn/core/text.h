#pragma once

// The text rules every part shares: white-space trimming and splitting (ASCII
// or by the Unicode White_Space property), lines, scalar counts and control
// characters, ASCII lower case and decimal numbers. Bytes that are not valid UTF-8 count as ordinary characters
// (never as white space) of one byte each; the lossy decoding lives in utf8.h.
//
// Thread-safety: pure functions, any thread. The returned views point into
// the argument.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn::core {

// Space, tab, line feed, form feed and carriage return (not vertical tab), as
// web and network texts define ASCII white space.
[[nodiscard]] constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

[[nodiscard]] std::string_view trim_ascii_start(std::string_view text);
[[nodiscard]] std::string_view trim_ascii_end(std::string_view text);
[[nodiscard]] std::string_view trim_ascii(std::string_view text);
// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// The text from its first scalar that is not Unicode white space (an invalid
// byte is not). Only the start is read, however long the rest.
[[nodiscard]] std::string_view trim_unicode_start(std::string_view text);

// The non-empty pieces between runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_ascii_white_space(std::string_view text);
// The non-empty pieces between runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// Every piece between the separators, empty ones included ("a,,b" gives
// "a", "", "b"; "" gives one empty piece).
[[nodiscard]] std::vector<std::string_view> split_on(std::string_view text, char separator);
// The lines of `text`: split at "\n" or "\r\n"; a final line ending does not
// start another line, and "" has no lines.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// The text with ASCII capitals made small; other bytes unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
// Equal but for the letter case of ASCII letters.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// A decimal number that fills the text, one leading "+" allowed; nothing when
// the text is empty, holds anything else or overflows `T`.
template <typename T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unicode scalar values in the text.
[[nodiscard]] std::size_t scalar_count(std::string_view text);
// True when a scalar of the text (up to the first invalid byte) is a C0 or C1
// control character.
[[nodiscard]] bool has_control_character(std::string_view text);
// The text with its control characters (C0, DEL and C1) as visible escapes:
// "\\n", "\\r", "\\t", else "\\u{hex}". A text that outside input put into a
// line-per-record file stays one line.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

} // namespace vorn::core
