// Where the child-window registry puts a follower: the physical window
// rectangle over the anchor, and the layer rectangle inside it.

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "media_windows/child_windows.h"

namespace vorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ChildGeometry, FollowerWindowsAreScaledTruncatedAndSaturated) {
  struct Case {
    double scale;
    FollowerRect rect;
    FollowerBounds want;
  };
  const Case cases[] = {
      {1, {10, 20, 300, 200}, {110, 220, 300, 200}},
      {1.5, {10.9, 20.5, 301, 201}, {116, 230, 451, 301}},
      {2, {-10, -20.7, 0.2, 0}, {80, 159, 1, 1}},
      {1, {kNaN, kNaN, kNaN, kNaN}, {100, 200, 1, 1}},
      {1, {1e12, -1e12, 1e12, 1e12}, {2147483647, -2147483448, 4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(follower_bounds(100, 200, c.scale, c.rect), c.want) << c.scale << " " << c.rect.x;
  }
}

TEST(ChildGeometry, LayersZoomByTheAnchorsViewportWidthOnlyWithinBounds) {
  struct Case {
    FollowerRect rect;
    int host_width;
    std::optional<double> viewport;
    LayerBounds want;
  };
  const Case cases[] = {
      {{10, 20, 300, 200}, 800, std::nullopt, {10, 20, 300, 200}},
      {{10, 20, 300, 200}, 800, 400, {20, 40, 600, 400}},
      {{10, 20, 300, 200}, 800, 99, {10, 20, 300, 200}},     // narrower than 100: not used
      {{10, 20, 300, 200}, 800, 100, {10, 20, 300, 200}},    // zoom 8 is past 5
      {{10, 20, 300, 200}, 1, 400, {10, 20, 300, 200}},      // the host is not laid out yet
      {{2.5, -2.5, 0.2, 0}, 400, 400, {3, -3, 1, 1}},        // half away from zero; at least 1
      {{1e6, -1e6, 1e6, 1e6}, 400, 400, {32767, -32768, 32767, 32767}},
      {{kNaN, 0, 10, 10}, 400, kNaN, {0, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer_bounds(c.rect, c.host_width, c.viewport), c.want) << c.host_width << " " << c.rect.x;
  }
}

TEST(ChildGeometry, ViewportWidthsBelowOneHundredOrNotFiniteAreIgnored) {
  record_viewport_width("geometry-anchor", 640);
  record_viewport_width("geometry-anchor", 99.9);
  record_viewport_width("geometry-anchor", kNaN);
  record_viewport_width("geometry-anchor", std::nullopt, 500);
  EXPECT_EQ(viewport_width_for("geometry-anchor"), 640);
  record_viewport_width("geometry-anchor", 100);
  EXPECT_EQ(viewport_width_for("geometry-anchor"), 100);
  EXPECT_FALSE(viewport_width_for("no-such-anchor"));
}

TEST(ChildGeometry, ViewportWidthsOfManyOrLongAnchorNamesStayBounded) {
  // A page names the anchor of every create and layout itself: 10,000
  // distinct names, or one of a megabyte, keep no more than the table's room.
  record_viewport_width("main-anchor", 800);
  for (int i = 0; i < 10'000; ++i) {
    record_viewport_width("sprayed-" + std::to_string(i), 500);
    if (i % 16 == 0) record_viewport_width("main-anchor", 800);  // the live anchor lays out now and then
  }
  EXPECT_LE(viewport_width_count(), kMaxViewportAnchors);
  EXPECT_EQ(viewport_width_for("main-anchor"), 800) << "a recently recorded anchor keeps its width";
  EXPECT_EQ(viewport_width_for("sprayed-9999"), 500);
  EXPECT_FALSE(viewport_width_for("sprayed-0"));
  const std::string longest(kMaxViewportAnchorBytes, 'a');
  record_viewport_width(longest, 640);
  EXPECT_EQ(viewport_width_for(longest), 640);
  const std::string huge(1 << 20, 'b');
  record_viewport_width(huge, 640);
  EXPECT_FALSE(viewport_width_for(huge));
  EXPECT_LE(viewport_width_count(), kMaxViewportAnchors);
}

TEST(ChildGeometry, UntrackedChildrenAreNotLayersAndLateFailuresNeedTheirGeneration) {
  EXPECT_FALSE(child_window_entry("never-tracked"));
  EXPECT_FALSE(demote_child_to_window("never-tracked", 1));
  mark_child_unmounted("never-tracked", "main");
  EXPECT_FALSE(child_window_entry("never-tracked"));
}

}  // namespace
}  // namespace vorn
