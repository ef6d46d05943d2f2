#pragma once

// Base64 text (RFC 4648): the standard alphabet with padding, for bytes that
// cross into and out of pages and for the keys tor exchanges, and the URL
// alphabet without padding, for the parts of a signed web token.
//
// Thread-safety: pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Nothing unless the text is whole groups of four, padding only at its end,
// and the unused bits of the last group zero (the one text of those bytes).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Unpadded URL alphabet.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// The URL alphabet; a "=" ends the text (padding some writers add). Nothing
// for any other character outside the alphabet.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

} // namespace vorn::core
