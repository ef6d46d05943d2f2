#pragma once

// Figures of the test's own process from /proc/self, for tests that cycle
// joins, leaves or publications and bound what each cycle leaves behind.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vorn::testing {

inline std::size_t own_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Threads of this process but those named `name`: the runtime's blocking
// pool ("vorn-blocking") grows under load and shrinks only after idling, so
// a count that should come back to its level leaves the pool out.
inline std::size_t own_thread_count_except(const std::string& name) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) ++count;
  }
  return count;
}

// The names of this process's threads, counted ("vorn-blocking x3, ..."):
// for a failure message that says what was left.
inline std::string own_thread_names() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    ++names[line];
  }
  std::string out;
  for (const auto& [name, count] : names) {
    if (!out.empty()) out += ", ";
    out += name + (count > 1 ? " x" + std::to_string(count) : "");
  }
  return out;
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
