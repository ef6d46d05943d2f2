/*
 * Checks how lengths are rounded, converted between logical and physical units, and clamped to
 * size limits. The first two tests walk tables whose rows carry a name, printed on failure to tell
 * which row broke. The last one covers scale factors that end the process.
 */
#include "vorn/window_system/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorn::window_system {
namespace {

struct RoundingCase {
  std::string name;
  double value;
  std::uint32_t as_unsigned;
  std::int32_t as_signed;
};

// Halves move away from zero, so -2.5 gives -3 signed. Values outside the target range stop at its
// nearer end, so -2.5 gives 0 unsigned, and NaN gives 0 in both.
TEST(MonitorUnits, RoundsHalfAwayFromZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<RoundingCase> cases = {
      {"half up", 2.5, 3, 3},
      {"negative half", -2.5, 0, -3},
      {"just below half", 2.49999999999999, 2, 2},
      {"huge", 1e12, 4294967295u, 2147483647},
      {"huge negative", -1e12, 0, -2147483647 - 1},
      {"nan", nan, 0, 0},
      {"infinity", std::numeric_limits<double>::infinity(), 4294967295u, 2147483647},
      {"exact", 7.0, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_u32(c.value), c.as_unsigned) << c.name;
    EXPECT_EQ(round_to_i32(c.value), c.as_signed) << c.name;
  }
  EXPECT_EQ(round_to_u32(to_physical(2.5, 1.0)), 3u);
  EXPECT_DOUBLE_EQ(to_logical(5.0, 2.0), 2.5);
  // Truncation drops the fraction, so -3.9 gives -3 where rounding would give -4.
  EXPECT_EQ(truncate_to_i32(-3.9), -3);
  EXPECT_EQ(truncate_to_i32(1e12), 2147483647);
}

struct ClampCase {
  std::string name;
  SizeConstraints constraints;
  Size size;
  double scale;
  PhysicalSize<std::uint32_t> expected;
};

// Logical limits are scaled before comparing: 800 at 1.25 is 1000, which lifts 500. Physical
// limits are not: 400 logical at 2.0 is 800, cut to 300.
TEST(MonitorUnits, ClampsToConstraints) {
  const std::vector<ClampCase> cases = {
      {"logical minimum at 1.25",
       {LogicalLength{800}, LogicalLength{600}, std::nullopt, std::nullopt},
       PhysicalSize<std::uint32_t>{500, 500}, 1.25, {1000, 750}},
      {"no constraints, logical size rounds", {}, LogicalSize<double>{100.5, 1e12}, 1.0,
       {101, 4294967295u}},
      {"physical maximum", {std::nullopt, std::nullopt, PhysicalLength{300}, PhysicalLength{200}},
       LogicalSize<double>{400, 400}, 2.0, {300, 200}},
      {"negative physical minimum is no floor", {PhysicalLength{-50}, std::nullopt, std::nullopt, std::nullopt},
       PhysicalSize<std::uint32_t>{0, 0}, 1.0, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_to_constraints(c.constraints, c.size, c.scale), c.expected) << c.name;
  }
}

TEST(MonitorUnitsDeathTest, NonPositiveScaleFactorStopsTheProcess) {
  EXPECT_DEATH((void)to_physical(1.0, 0.0), "scale factor must be a positive normal number");
  EXPECT_DEATH((void)to_logical(1.0, -2.0), "scale factor must be a positive normal number");
}

} // namespace
} // namespace vorn::window_system
