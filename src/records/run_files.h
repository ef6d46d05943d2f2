#pragma once

// Small file and clock helpers shared by the run-record writers and readers.
// Every helper is best-effort: run records must never fail their caller, so
// errors come back as absent values or are swallowed. Callable from any thread
// (not from signal handlers).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/files.h"
#include "vorn/core/utf8.h"

namespace vorn {

// Unix seconds; 0 when the clock reads before 1970. Injected so tests control time.
using UnixClock = std::function<std::uint64_t()>;

[[nodiscard]] std::uint64_t system_unix_seconds();

// The whole file when it can be read and is valid UTF-8. Plain reads, writes
// and removals are vorn-core's (vorn/core/files.h); run records ignore their
// errors.
[[nodiscard]] std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

using core::is_valid_utf8;
using core::utf8_lossy;

// Parses decimal digits with an optional leading "+", no sign, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);


} // namespace vorn
