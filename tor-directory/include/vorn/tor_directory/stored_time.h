#pragma once

// The text form of every time the directory cache stores:
// "2025-06-01 12:00:00.0+00:00" (UTC; the fraction has as many digits as it
// needs and at least one; the offset always has its sign). All such texts start
// with the same 19-character layout as SQLite's datetime('now'), so SQL text
// comparisons order them by time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::tor_directory {

using SystemTime = std::chrono::system_clock::time_point;

[[nodiscard]] std::string format_stored_time(SystemTime time);

// Reads the stored form back. Also accepts what SQLite writes itself (no
// fraction, no offset) and any "+HH:MM"/"-HH:MM" offset. Years 0 to 9999.
[[nodiscard]] std::optional<SystemTime> parse_stored_time(std::string_view text);

} // namespace vorn::tor_directory
