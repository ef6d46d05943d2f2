// The last user input stamp's 5 s rule on a hand-driven clock.

#include <chrono>

#include <gtest/gtest.h>

#include "mini_browser/last_user_input.h"
#include "vorn/core/clock.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(LastUserInputStamp, UsedUpToExactlyFiveSeconds) {
  core::ManualClock clock;
  LastUserInput record(clock);
  EXPECT_FALSE(record.recent());
  record.record(1234);
  EXPECT_EQ(record.recent(), 1234u);
  clock.advance(5s);
  EXPECT_EQ(record.recent(), 1234u);
  clock.advance(1ns);
  EXPECT_FALSE(record.recent());
}

TEST(LastUserInputStamp, ATimeOfZeroChangesNothing) {
  core::ManualClock clock;
  LastUserInput record(clock);
  record.record(0);
  EXPECT_FALSE(record.recent());
  record.record(77);
  clock.advance(3s);
  record.record(0);
  clock.advance(2s + 1ns);
  // Still the old record, now too old: a zero time did not refresh it.
  EXPECT_FALSE(record.recent());
  record.record(78);
  EXPECT_EQ(record.recent(), 78u);
}

} // namespace
} // namespace vorn
