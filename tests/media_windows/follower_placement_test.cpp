// Follower placement and the follower pass, against a recording shell.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_windows/following.h"
#include "media_windows/twitch_follow.h"
#include "media_windows/youtube_player.h"
#include "recording_shell.h"

namespace vorn {
namespace {

using testing::FakeWindow;
using testing::RecordingShell;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FollowerPlacement, TableOfAnchorsScalesAndRectangles) {
  struct Case {
    std::pair<int, int> inner;
    double scale;
    FollowerRect rect;
    FollowerBounds want;
  };
  const Case cases[] = {
      {{100, 50}, 1.5, {10, 20, 300, 200}, {115, 80, 450, 300}},
      {{0, 0}, 2, {0, 0, 0.4, 0.6}, {0, 0, 1, 1}},           // 0.8 and 1.2 truncate; never 0
      {{0, 0}, 1, {0, 0, 10.9, 10.9}, {0, 0, 10, 10}},
      {{100, 100}, 1, {-3.7, -0.5, 1, 1}, {97, 100, 1, 1}},  // toward zero, not down
      {{100, 100}, 2, {-3.7, -10, -5, 8}, {93, 80, 1, 16}},  // negative sizes become 1
      {{10, 20}, 1.5, {kNaN, kNaN, kNaN, kNaN}, {10, 20, 1, 1}},
      {{0, 0}, 2, {kInf, -kInf, kInf, 1e300}, {2147483647, -2147483647 - 1, 4294967295u, 4294967295u}},
      {{-1920, 0}, 2, {1.75, 1.25, 640.5, 360.25}, {-1917, 2, 1281, 720}},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    shell.windows["main"] = FakeWindow{c.inner, c.scale};
    auto placed = place_follower_window(shell, "main", c.rect);
    ASSERT_TRUE(placed.has_value()) << c.rect.x;
    EXPECT_EQ(*placed, c.want) << c.scale << " " << c.rect.x << " " << c.rect.w;
    EXPECT_TRUE(shell.requests.empty());
  }
}

TEST(FollowerPlacement, ErrorsAreTheAnchorTextOrTheShellsOwn) {
  RecordingShell shell;
  auto missing = place_follower_window(shell, "main", {1, 2, 3, 4});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "anchor window 'main' not found");

  shell.windows["main"] = FakeWindow{};
  shell.windows["main"].inner_error = "window is gone";
  EXPECT_EQ(place_follower_window(shell, "main", {}).error(), "window is gone");
  shell.windows["main"].inner_error.reset();
  shell.windows["main"].scale_error = "no monitor";
  EXPECT_EQ(place_follower_window(shell, "main", {}).error(), "no monitor");
  EXPECT_TRUE(shell.requests.empty());
}

TEST(FollowerPass, MovingTheAnchorSendsOnlyWhatChanged) {
  RecordingShell shell;
  shell.windows["main"] = FakeWindow{{200, 100}, 2};
  // Was at the old anchor position with the right size: only a move.
  shell.windows["p1"] = FakeWindow{{}, 1, std::pair{0, 0}, std::pair{200u, 100u}};
  // Already where it belongs.
  shell.windows["p2"] = FakeWindow{{}, 1, std::pair{220, 140}, std::pair{60u, 40u}};
  // Neither can be read: both are sent.
  shell.windows["p3"] = FakeWindow{};
  const std::vector<FollowerSlot> followers = {
      {"p1", {0, 0, 100, 50}},
      {"gone", {0, 0, 1, 1}},
      {"p2", {10, 20, 30, 20}},
      {"p3", {1.5, 0.5, 10, 10}},
  };
  place_followers(shell, "main", followers);
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"set_position p1 200,100", "set_position p3 203,101",
                                                      "set_size p3 20x20"}));
}

TEST(FollowerPass, AMissingAnchorSkipsEveryFollowerWithoutARequest) {
  RecordingShell shell;
  shell.windows["p1"] = FakeWindow{};
  const std::vector<FollowerSlot> followers = {{"p1", {0, 0, 10, 10}}};
  place_followers(shell, "main", followers);
  EXPECT_TRUE(shell.requests.empty());
}

TEST(FollowerPass, NothingFollowingTouchesNoWindowAndAllocatesNothing) {
  RecordingShell shell;
  shell.windows["main"] = FakeWindow{};
  std::vector<FollowerSlot> scratch;
  layout_follower_windows(shell, "main", scratch);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.requests.empty());
  EXPECT_EQ(scratch.capacity(), 0u);
}

TEST(FollowerPass, AMovedOwnerMovesOnlyItsShownPlayers) {
  RecordingShell shell;
  shell.windows["owner"] = FakeWindow{{100, 50}, 2};
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  const auto label = [&](const char* which) { return std::string("youtube-player-owner-") + which + id.substr(1); };
  struct Player {
    std::string label;
    YouTubePlayerSession session;
  };
  const FollowerRect rect{10, 20, 30, 40};
  const std::vector<Player> players = {
      {label("s"), {rect, "owner", false, false, PlayerPresentation::shown}},
      {label("h"), {rect, "owner", false, false, PlayerPresentation::hidden}},
      {label("f"), {rect, "owner", true, false, PlayerPresentation::shown}},
      {label("n"), {std::nullopt, "owner", false, false, PlayerPresentation::shown}},
      {label("o"), {rect, "other-owner", false, false, PlayerPresentation::shown}},
  };
  for (const auto& p : players) {
    put_youtube_player_session(p.label, p.session);
    shell.windows[p.label] = FakeWindow{{0, 0}, 1, std::pair{0, 0}, std::pair<unsigned, unsigned>{60, 80}};
  }
  std::vector<FollowerSlot> scratch;
  layout_follower_windows(shell, "owner", scratch);
  // Its size is unchanged (30x40 CSS pixels at scale 2), so only the position is asked for.
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"set_position " + label("s") + " 120,90"}));
  shell.requests.clear();
  shell.windows[label("s")].outer = std::pair{120, 90};
  layout_follower_windows(shell, "owner", scratch);
  EXPECT_TRUE(shell.requests.empty());
}

TEST(TwitchFollow, RecordsMatchTheirAnchorExactlyAndResetToMain) {
  reset_twitch_follow(TwitchWindow::player);
  reset_twitch_follow(TwitchWindow::chat);
  EXPECT_EQ(twitch_follow(TwitchWindow::player), (TwitchFollowState{"main", {}}));

  set_twitch_follow(TwitchWindow::player, "popout", {1, 2, 3, 4});
  set_twitch_follow(TwitchWindow::chat, "main", {5, 6, 7, 8});
  EXPECT_FALSE(twitch_follow_rect_on(TwitchWindow::player, "main"));
  EXPECT_FALSE(twitch_follow_rect_on(TwitchWindow::player, "popou"));
  EXPECT_FALSE(twitch_follow_rect_on(TwitchWindow::player, std::string_view("popout\0", 7)));
  EXPECT_EQ(twitch_follow_rect_on(TwitchWindow::player, "popout"), (FollowerRect{1, 2, 3, 4}));
  EXPECT_EQ(twitch_follow_rect_on(TwitchWindow::chat, "main"), (FollowerRect{5, 6, 7, 8}));

  reset_twitch_follow(TwitchWindow::player);
  reset_twitch_follow(TwitchWindow::chat);
  EXPECT_EQ(twitch_follow(TwitchWindow::player), (TwitchFollowState{"main", {}}));
  EXPECT_EQ(twitch_follow(TwitchWindow::chat), (TwitchFollowState{"main", {}}));
  EXPECT_EQ(twitch_window_label(TwitchWindow::player), "twitch-player");
  EXPECT_EQ(twitch_window_label(TwitchWindow::chat), "twitch-chat");
}

} // namespace
} // namespace vorn
