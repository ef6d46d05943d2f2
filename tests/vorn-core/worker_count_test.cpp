/*
 * Checks how one environment value becomes two numbers: the count shown in diagnostics and the
 * count the runtime uses. A table feeds the same text to both functions with a fixed number of
 * processors, and two plain tests cover the default and the writing of the variable. The last test
 * changes the process environment, so it clears the variable before and after its checks.
 */
#include "vorn/core/worker_count.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

struct WorkerCountCase {
  const char* name;
  const char* value;  // null: variable unset
  std::uint32_t reported;
  unsigned runtime_workers;
};

// 12 processors: start-up default clamps to 8, diagnostics report 12.
constexpr unsigned kProcessors = 12;

class WorkerCountTable : public ::testing::TestWithParam<WorkerCountCase> {};

TEST_P(WorkerCountTable, ReportedAndRuntimeCounts) {
  const auto& c = GetParam();
  EXPECT_EQ(reported_worker_threads(c.value, kProcessors), c.reported);
  EXPECT_EQ(runtime_worker_count(c.value, kProcessors), c.runtime_workers);
}

// Text that is not a whole unsigned 32-bit number counts as unset: "4294967296" is one past the
// maximum and gives 12 and 8. "0" does parse, so it is reported as 0, yet the runtime falls back
// to 8.
INSTANTIATE_TEST_SUITE_P(
    Values, WorkerCountTable,
    ::testing::Values(WorkerCountCase{"unset", nullptr, 12, 8},
                      WorkerCountCase{"empty", "", 12, 8},
                      WorkerCountCase{"plus_six", "+6", 6, 6},
                      WorkerCountCase{"zero", "0", 0, 8},
                      WorkerCountCase{"trailing_space", "6 ", 12, 8},
                      WorkerCountCase{"negative", "-1", 12, 8},
                      WorkerCountCase{"overflow", "4294967296", 12, 8},
                      WorkerCountCase{"max_u32", "4294967295", 4294967295u, kMaxWorkerThreads},
                      WorkerCountCase{"bare_plus", "+", 12, 8},
                      WorkerCountCase{"leading_space", " 6", 12, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerCount, DefaultClampsProcessorsAndFallsBackToFour) {
  EXPECT_EQ(default_worker_count_text(1), "2");
  EXPECT_EQ(default_worker_count_text(4), "4");
  EXPECT_EQ(default_worker_count_text(32), "8");
  EXPECT_EQ(default_worker_count_text(std::nullopt), "4");
  EXPECT_EQ(runtime_worker_count(nullptr, std::nullopt), 4u);
  EXPECT_EQ(reported_worker_threads(nullptr, std::nullopt), 0u);
}

TEST(WorkerCount, EnsureEnvWritesOnlyWhenUnset) {
  unsetenv(kWorkerThreadsEnv);
  EXPECT_TRUE(ensure_worker_count_env());
  const char* written = std::getenv(kWorkerThreadsEnv);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(std::string(written), default_worker_count_text(available_processors()));

  // An empty value still counts as set here and stays in place, although the table above treats it
  // like an unset one.
  setenv(kWorkerThreadsEnv, "", 1);
  EXPECT_FALSE(ensure_worker_count_env());
  EXPECT_STREQ(std::getenv(kWorkerThreadsEnv), "");
  unsetenv(kWorkerThreadsEnv);
}

} // namespace
} // namespace vorn::core
