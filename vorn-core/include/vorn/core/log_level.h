#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::core {

// Ordered from most to least verbose; `off` only appears in filters.
enum class LogLevel : std::uint8_t { trace, debug, info, warn, error, off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "OFF".
[[nodiscard]] std::string_view log_level_name(LogLevel level);

// Parses a level name in any letter case.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text);

} // namespace vorn::core
