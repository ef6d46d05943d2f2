// The bounds guard's decisions on recorded geometry: the window-state entry it
// trusts, the scale check, and the repair of a restored size. (Xvfb has no
// per-monitor scale factors, so the scale rule is checked here.)

#include "desktop/bounds_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

TEST(SavedMainBounds, TakesOnlyWellFormedIntegers) {
  const auto good = parse_saved_main_bounds(R"({"main":{"width":2560,"height":1440,"x":-10,"y":20,"maximized":false}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->width, 2560u);
  EXPECT_EQ(good->x, -10);
  const char* refused[] = {
      "not json",
      R"({"main":{"width":2560,"width":100,"height":1440,"x":0,"y":0}})",    // repeated key
      R"({"main":{"width":2560.0,"height":1440,"x":0,"y":0}})",              // float
      R"({"main":{"width":1099511627776,"height":1440,"x":0,"y":0}})",       // 2^40, not wrapped
      R"({"main":{"width":2560,"height":1440,"x":4294967296,"y":0}})",       // x past 32 bits
      R"({"main":{"width":-1,"height":1440,"x":0,"y":0}})",
      R"({"main":{"width":0,"height":1440,"x":0,"y":0}})",
      R"({"main":{"width":2560,"height":1440,"x":0}})",
      R"({"other":{"width":2560,"height":1440,"x":0,"y":0}})",
      R"({"main":{"width":"2560","height":1440,"x":0,"y":0}})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_saved_main_bounds(text)) << text;
}

TEST(ScaleCheck, SizeSavedAtScaleTwoRestoredAtScaleOne) {
  const MonitorGeometry left{{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 1};
  const MonitorGeometry hidpi{{2560, 0, 5120, 2880}, {2560, 0, 5120, 2840}, 2};
  const MonitorGeometry monitors[] = {left, hidpi};
  const SavedMainBounds saved{2560, 1440, 2560, 0};

  const ScaleCheck moved = plan_scale_check(saved, left, monitors, 2560, 1440, 1);
  EXPECT_EQ(moved.outcome, ScaleCheck::Outcome::resize);
  EXPECT_DOUBLE_EQ(moved.want.width, 1280);
  EXPECT_DOUBLE_EQ(moved.want.height, 720);
  EXPECT_DOUBLE_EQ(moved.have.width, 2560);
  EXPECT_DOUBLE_EQ(moved.saved_scale, 2);

  // Within 1.5 logical units: nothing to do.
  EXPECT_EQ(plan_scale_check(saved, hidpi, monitors, 2562, 1440, 2).outcome, ScaleCheck::Outcome::keep);
  // Saved on no monitor: nothing to do.
  EXPECT_EQ(plan_scale_check(SavedMainBounds{800, 600, 90000, 0}, left, monitors, 2560, 1440, 1).outcome,
            ScaleCheck::Outcome::keep);
  // The window's own scale unusable: the clamp is skipped too.
  EXPECT_EQ(plan_scale_check(saved, left, monitors, 2560, 1440, std::nan("")).outcome,
            ScaleCheck::Outcome::skip_clamp);
}

TEST(RestoreRepair, FitsTheRestoredSizeToTheMonitor) {
  struct Case {
    double w, h, aw, ah;
    double want_w, want_h;
  };
  const Case cases[] = {
      {300, 700, 2000, 1200, 1280, 800},  // too narrow: the usual size
      {300, 700, 800, 500, 800, 500},     // ... held within the available space
      {1600, 900, 1280, 1000, 1280, 900}, // too wide for the monitor
      {1000, 700, 2000, 1200, 1000, 700}, // fine as it is
      {500, 300, 2000, 1200, 960, 600},   // below the floor
      {1000, 700, std::nan(""), -1, 960, 600},
  };
  for (const auto& c : cases) {
    const LogicalSize got = fit_restored_size(c.w, c.h, c.aw, c.ah);
    EXPECT_DOUBLE_EQ(got.width, c.want_w) << c.w << "x" << c.h << " in " << c.aw << "x" << c.ah;
    EXPECT_DOUBLE_EQ(got.height, c.want_h) << c.w << "x" << c.h << " in " << c.aw << "x" << c.ah;
  }

  const RestoreRepair small = plan_restore_repair(300, 700, 1, 800, 500, std::nullopt);
  EXPECT_TRUE(small.resize);
  EXPECT_DOUBLE_EQ(small.fitted.width, 800);
  EXPECT_DOUBLE_EQ(small.minimum.width, 800);
  EXPECT_DOUBLE_EQ(small.minimum.height, 500);

  // Decorations come off the available space; a scale of 2 halves it.
  const RestoreRepair hidpi = plan_restore_repair(2000, 1200, 2, 2560, 1440, std::pair{2000, 1240});
  EXPECT_DOUBLE_EQ(hidpi.minimum.width, 960);
  EXPECT_DOUBLE_EQ(hidpi.minimum.height, 600);
  EXPECT_FALSE(hidpi.resize);
}

TEST(RectsOverlap, SumsSaturateInsteadOfWrapping) {
  const int big = std::numeric_limits<int>::max();
  EXPECT_TRUE(rects_overlap({0, 0, 10, 10}, {9, 9, 10, 10}));
  EXPECT_FALSE(rects_overlap({0, 0, 10, 10}, {10, 0, 10, 10}));
  EXPECT_FALSE(rects_overlap({big - 5, 0, 100, 10}, {-100, 0, 10, 10}));
}

} // namespace
} // namespace vorn
