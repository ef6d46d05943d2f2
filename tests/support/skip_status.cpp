// Linked into every GoogleTest program of the suite. A program whose tests all
// passed but some of them skipped says so in one line at its end, which ctest
// (SKIP_REGULAR_EXPRESSION) reports as skipped. A failed run prints nothing
// here, so a failure beside a skip still fails.

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkipStatus : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (!unit.Passed() || unit.skipped_test_count() == 0) return;
    std::printf("vorn-tests: %d skipped, every other test passed\n", unit.skipped_test_count());
    std::fflush(stdout);
  }
};

const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipStatus);
  return true;
}();

} // namespace
