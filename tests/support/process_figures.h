#pragma once

// Figures of the test's own process from /proc/self, for tests that cycle
// joins, leaves or publications and bound what each cycle leaves behind.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::testing {

inline std::size_t own_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Open descriptors of this process.
inline std::size_t own_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A field of /proc/PID/status in kB ("self" for this process); -1 when absent.
inline long status_field_kib(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// RssAnon with the allocator's free pages handed back first: what the
// process holds, not what its many threads' arenas keep cached for reuse
// (which comes and goes by hundreds of kB from one reading to the next).
inline long own_rss_anon_kib() {
  ::malloc_trim(0);
  return status_field_kib("self", "RssAnon");
}

// Bytes this process has read so far, by every read call ("rchar" of
// /proc/self/io): bounds how much of a file an operation reads.
inline std::uint64_t own_bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

} // namespace vorn::testing
