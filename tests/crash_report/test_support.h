#pragma once

// Temp directories and a controllable session for the crash tests.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "temp_dir.h"

#include "records/run_files.h"
#include "crash_report/session.h"

namespace vorn::testing {

using TempDir = vorn::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  write_plain(path, content);
}
[[nodiscard]] inline std::string read_file(const std::filesystem::path& path) { return read_all(path); }

// Writes `tail` as the last bytes of a file of `size` bytes; what lies before
// it is a hole (it reads as NUL bytes and takes no disk). False on failure.
[[nodiscard]] inline bool write_sparse_file(const std::filesystem::path& path, std::uint64_t size,
                                            std::string_view tail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                  ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
                      static_cast<ssize_t>(tail.size());
  return ::close(fd) == 0 && ok;
}

// A clock the test sets.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  [[nodiscard]] UnixClock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  // The same seconds read as a monotonic clock, for what measures intervals.
  [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> steady() const {
    auto n = now;
    return [n] { return std::chrono::steady_clock::time_point(std::chrono::seconds(n->load())); };
  }
  void set(std::uint64_t t) const { now->store(t); }
};

[[nodiscard]] SessionDeps test_session_deps(const std::filesystem::path& dir, const FakeClock& clock,
                                            std::string session_id = "11111111-2222-4333-8444-555555555555");

} // namespace vorn::testing
