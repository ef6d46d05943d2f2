#pragma once

// The full Unicode lower-case mapping the app lists compare names with (the
// other text rules are vorn-core's, in vorn/core/text.h and vorn/core/utf8.h).
// Pure; any thread.

#include <string>
#include <string_view>

namespace vorn::unicode {

// Full Unicode lower-case mapping of valid UTF-8 text.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

} // namespace vorn::unicode
