#pragma once

// Standard Base64 with padding, for bytes that cross into and out of pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell::detail {

[[nodiscard]] std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Nothing when the text is not valid padded Base64.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace vorn::shell::detail
