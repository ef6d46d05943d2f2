#pragma once

// The text rules every part shares: white-space trimming and splitting (ASCII
// or by the Unicode White_Space property), lines, scalar counts and control
// characters. Bytes that are not valid UTF-8 count as ordinary characters
// (never as white space) of one byte each; the lossy decoding lives in utf8.h.
//
// Thread-safety: pure functions, any thread. The returned views point into
// the argument.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorn::core {

// Space, tab, line feed, carriage return, vertical tab and form feed.
[[nodiscard]] constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

[[nodiscard]] std::string_view trim_ascii_start(std::string_view text);
[[nodiscard]] std::string_view trim_ascii_end(std::string_view text);
[[nodiscard]] std::string_view trim_ascii(std::string_view text);
// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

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

// Unicode scalar values in the text.
[[nodiscard]] std::size_t scalar_count(std::string_view text);
// True when a scalar of the text (up to the first invalid byte) is a C0 or C1
// control character.
[[nodiscard]] bool has_control_character(std::string_view text);

} // namespace vorn::core
