#pragma once

// Temp directories and a controllable session for the crash tests.

#include <atomic>
#include <cstdint>
#include <filesystem>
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

// A clock the test sets.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  [[nodiscard]] UnixClock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void set(std::uint64_t t) const { now->store(t); }
};

[[nodiscard]] SessionDeps test_session_deps(const std::filesystem::path& dir, const FakeClock& clock,
                                            std::string session_id = "11111111-2222-4333-8444-555555555555");

} // namespace vorn::testing
