#pragma once

// Small Unicode text rules shared by the general commands: white-space
// trimming by the Unicode White_Space property, the full lower-case mapping,
// scalar counts and lossy decoding of bytes that may not be UTF-8. Pure
// functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::unicode {

[[nodiscard]] bool is_unicode_white_space(char32_t c);
// The text without leading and trailing Unicode white space. `text` must be
// valid UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// Full Unicode lower-case mapping of valid UTF-8 text.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);
// Unicode scalar values in valid UTF-8 text.
[[nodiscard]] std::size_t scalar_count(std::string_view text);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8, invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// The pieces of valid UTF-8 text between runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// True when a scalar of valid UTF-8 text is a C0 or C1 control character.
[[nodiscard]] bool has_control_character(std::string_view text);

} // namespace vorn::unicode
