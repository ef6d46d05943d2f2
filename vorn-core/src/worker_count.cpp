/*
 * Chooses a worker thread count from setting text, falling back to the number of usable
 * processors. One strict decimal parser reads the text for both reporting and runtime use. The
 * default written to the environment and the runtime fallback share one clamp, so they agree for
 * equal processor counts.
 */
#include "vorn/core/worker_count.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <sched.h>
#include <unistd.h>

namespace vorn::core {

namespace {

unsigned clamp_default(std::optional<unsigned> processors) {
  if (!processors) {
    return kFallbackWorkers;
  }
  return std::clamp(*processors, kMinDefaultWorkers, kMaxDefaultWorkers);
}

} // namespace

std::optional<std::uint32_t> parse_worker_count(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap: 4294967295 passes, 4294967296 fails.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it can allow fewer processors than are online.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    return static_cast<unsigned>(online);
  }
  return std::nullopt;
}

std::string default_worker_count_text(std::optional<unsigned> processors) {
  return std::to_string(clamp_default(processors));
}

bool ensure_worker_count_env() {
  // A variable that is set but empty or malformed still counts as present and stays untouched.
  if (std::getenv(kWorkerThreadsEnv) != nullptr) {
    return false;
  }
  const std::string value = default_worker_count_text(available_processors());
  return setenv(kWorkerThreadsEnv, value.c_str(), 0) == 0;
}

std::uint32_t reported_worker_threads(const char* value, std::optional<unsigned> processors) {
  if (value != nullptr) {
    if (const auto parsed = parse_worker_count(value)) {
      // Returned unclamped, so "0" reports 0, whereas runtime_worker_count treats it as unset.
      return *parsed;
    }
  }
  return processors.value_or(0);
}

unsigned runtime_worker_count(const char* value, std::optional<unsigned> processors) {
  if (value != nullptr) {
    if (const auto parsed = parse_worker_count(value); parsed && *parsed > 0) {
      return std::min<unsigned>(*parsed, kMaxWorkerThreads);
    }
  }
  return clamp_default(processors);
}

} // namespace vorn::core
