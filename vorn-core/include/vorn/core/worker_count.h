#pragma once

// The async runtime's worker-count variable and its rules.
//
// Start-up writes the variable when it is absent (the processor count clamped
// to 2..8, or 4 when unknown); the runtime reads it when it starts; the
// diagnostics report shows what it holds. Pure functions, callable anywhere;
// ensure_worker_count_env() changes the environment and must run while the
// process has one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

inline constexpr const char* kWorkerThreadsEnv = "VORN_WORKER_THREADS";

inline constexpr unsigned kMinDefaultWorkers = 2;
inline constexpr unsigned kMaxDefaultWorkers = 8;
inline constexpr unsigned kFallbackWorkers = 4;
// The runtime never starts more workers than this, whatever the variable says:
// a value such as 4000000000 would otherwise exhaust the process.
inline constexpr unsigned kMaxWorkerThreads = 256;

// An unsigned 32-bit decimal: an optional leading "+", then digits only (no
// white space, no sign "-"), at most 4294967295. "0" parses.
[[nodiscard]] std::optional<std::uint32_t> parse_worker_count(std::string_view text);

// The processors this process may run on, when the system can tell.
[[nodiscard]] std::optional<unsigned> available_processors();

// The value start-up writes: processors clamped to 2..8, "4" when unknown.
[[nodiscard]] std::string default_worker_count_text(std::optional<unsigned> processors);

// Writes the default into the variable when the variable is not set at all (an
// empty value counts as set). Returns true when it wrote.
bool ensure_worker_count_env();

// The diagnostics value: the variable's number when it parses, else the
// processor count, else 0. `value` is null when the variable is unset.
[[nodiscard]] std::uint32_t reported_worker_threads(const char* value,
                                                    std::optional<unsigned> processors);

// Workers the runtime starts: the variable's number when it parses and is at
// least 1 (capped at kMaxWorkerThreads); otherwise the start-up default, so a
// runtime always has between 1 and kMaxWorkerThreads workers.
[[nodiscard]] unsigned runtime_worker_count(const char* value, std::optional<unsigned> processors);

} // namespace vorn::core
