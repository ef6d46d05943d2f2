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
// fraction, no offset) and any "+HH:MM"/"-HH:MM" offset. The text may name any
// instant of the years 0 to 9999; one that SystemTime (nanoseconds since 1970
// in 64 bits: about 1677-09-21 to 2262-04-11) cannot hold is refused like any
// other bad time, never wrapped.
[[nodiscard]] std::optional<SystemTime> parse_stored_time(std::string_view text);

// `time + delta`, held at SystemTime's ends instead of overflowing (times come
// from documents and file systems we do not control).
[[nodiscard]] SystemTime saturating_add(SystemTime time, SystemTime::duration delta);

} // namespace vorn::tor_directory
