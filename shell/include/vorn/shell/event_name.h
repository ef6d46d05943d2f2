#pragma once

// Event names shared by the host and its pages.

#include <string_view>

#include "vorn/shell/result.h"

namespace vorn::shell {

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Ok for a valid name, otherwise the error text the page or the caller sees.
[[nodiscard]] Result<void> check_event_name(std::string_view name);

} // namespace vorn::shell
