#pragma once

// UTF-8 checks and the lossy decoding that outside bytes (file names, /proc text, URL
// paths) go through before they reach records and logs. Pure functions, any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), 0 when the
// sequence there is invalid, truncated, overlong, a surrogate or beyond U+10FFFF.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The scalar value of the valid sequence at the start of `text` and its
// length; absent where utf8_sequence_length is 0.
struct DecodedScalar {
  char32_t value = 0;
  std::size_t length = 0;
};
[[nodiscard]] std::optional<DecodedScalar> decode_utf8_scalar(std::string_view text);

// `bytes` with every maximal invalid subpart replaced by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one scalar value (the caller passes a valid one).
void append_utf8(std::string& out, char32_t c);

// The longest prefix of `text` of at most `max_bytes` that does not end inside
// a multi-byte sequence (the whole text when it fits).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

} // namespace vorn::core
