// YouTube player sessions over the real shell and WebKitGTK (under Xvfb). The
// creating command refuses on this platform, so each test makes the player
// window and its record itself, as that command would elsewhere.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_windows/following.h"
#include "media_windows/youtube_player.h"
#include "shell_world.h"

namespace vorn {
namespace {

constexpr const char* kId = "01234567-89ab-cdef-0123-456789abcdef";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Makes the window without a session record. Tests that depend on presentation, bounds or host add
// the record with `put_youtube_player_session` under the same label.
shell::WebviewWindow make_player(shell::App& app, const std::string& label) {
  shell::WindowConfig config;
  config.label = label;
  config.url = "about:blank";
  config.visible = false;
  config.decorations = false;
  auto window = app.create_window(config);
  EXPECT_TRUE(window.ok()) << window.error();
  return *window;
}

// A failed query counts as not visible.
bool visible(const shell::WebviewWindow& window) {
  auto answer = window.is_visible();
  return answer.ok() && *answer;
}

// Turns a result into one comparable text, so a failed check prints the actual error.
std::string error_of(const PlayerResult& result) { return result ? "ok" : result.error(); }

TEST(YoutubePlayers, AbsentWindowsAndRefusedArguments) {
  shell::App app = *testing::shell_world().app;
  const std::string hyphens(36, '-');
  // The order of checks shows in these two calls: a malformed id is refused first, and with a
  // well-formed id the absent window is reported before the NaN in the bounds.
  EXPECT_EQ(error_of(youtube_player_layout(app, "main", {"short", {1, 2, 3, 4}, true})), kInvalidPlayerSession);
  EXPECT_EQ(error_of(youtube_player_layout(app, "main", {hyphens, {kNaN, 2, 3, 4}, true})), kYoutubePlayerClosed);
  EXPECT_EQ(error_of(youtube_player_control(app, "main", kId, "playVideo", nlohmann::json::array())),
            kYoutubePlayerClosed);
  // The method and the argument count are judged before the session id.
  EXPECT_EQ(error_of(youtube_player_control(app, "main", "bad", "mute", nlohmann::json::array())),
            kInvalidPlaybackCommand);
  EXPECT_EQ(error_of(youtube_player_control(app, "main", "bad", "seekTo", nlohmann::json{1, 2, 3, 4})),
            kInvalidPlaybackCommand);
  // Three arguments pass the count check for `seekTo`, so the bad id is what gets reported; with
  // four, as above, the count is refused first.
  EXPECT_EQ(error_of(youtube_player_control(app, "main", "bad", "seekTo", nlohmann::json{1, 2, 3})),
            kInvalidPlayerSession);
  // Destroying a player that does not exist succeeds, so it can be repeated, but the id must still
  // be well formed.
  EXPECT_EQ(error_of(youtube_player_destroy(app, "main", kId)), "ok");
  EXPECT_EQ(error_of(youtube_player_destroy(app, "main", "nope")), kInvalidPlayerSession);
  EXPECT_EQ(error_of(leave_youtube_fullscreen(app, youtube_player_label("main", kId))), kYoutubePlayerClosed);
}

TEST(YoutubePlayers, LayoutShowsFollowsHidesAndLeavesFullscreen) {
  shell::App app = *testing::shell_world().app;
  auto main = *app.window("main");
  const std::string label = youtube_player_label("main", kId);
  auto player = make_player(app, label);
  put_youtube_player_session(label, YouTubePlayerSession{std::nullopt, "main"});

  // The window exists now, so the same kind of NaN that was hidden behind the closed-player error
  // reaches the bounds check.
  EXPECT_EQ(error_of(youtube_player_layout(app, "main", {kId, {kNaN, 0, 10, 10}, true})), kInvalidPlayerBounds);

  // Shown: placed over the owner's rectangle (a width under 1 is placed as 1) and made visible.
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {30, 40, 0.5, 90}, true, std::nullopt, 640.0})), "ok");
  // The last field of the layout is kept under the owner's label, not the player's.
  EXPECT_EQ(viewport_width_for("main"), 640.0);
  auto origin = main.inner_position();
  ASSERT_TRUE(origin.ok());
  EXPECT_TRUE(visible(player));
  // Moves and resizes take effect while the main loop runs, so the geometry is polled. With the
  // owner's content at 100,200 the player has to reach 130,240 with a size of 1 by 90.
  ASSERT_TRUE(testing::pump_until([&] {
    auto at = player.outer_position();
    auto size = player.inner_size();
    return at.ok() && size.ok() && *at == std::pair{origin->first + 30, origin->second + 40} &&
           *size == std::pair<unsigned, unsigned>{1, 90};
  }));
  auto session = youtube_player_session(label);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->presentation, PlayerPresentation::shown);
  // The record keeps the width as requested, 0.5; raising it to 1 happens at placement and is not
  // written back.
  EXPECT_EQ(session->bounds, (FollowerRect{30, 40, 0.5, 90}));

  // Moving the owner takes the shown player with it.
  ASSERT_TRUE(main.set_position(origin->first + 50, origin->second + 20).ok());
  // The follower layout runs again in every round because the owner's new position may be reported
  // late. Requiring a position other than the old one keeps the check from passing before the move
  // has happened.
  ASSERT_TRUE(testing::pump_until([&] {
    layout_follower_windows(app, "main");
    auto moved = main.inner_position();
    auto at = player.outer_position();
    return moved.ok() && at.ok() && *moved != *origin && *at == std::pair{moved->first + 30, moved->second + 40};
  }));

  // The panel hidden, or the owner hidden: the player hides even when `visible` is true.
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {30, 40, 10, 90}, true, false})), "ok");
  EXPECT_FALSE(visible(player));
  EXPECT_EQ(youtube_player_session(label)->presentation, PlayerPresentation::hidden);
  // Leaving out the panel flag lets the player show again, so an absent flag does not count as
  // hidden.
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {30, 40, 10, 90}, true})), "ok");
  EXPECT_TRUE(visible(player));
  ASSERT_TRUE(main.hide().ok());
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {30, 40, 10, 90}, true})), "ok");
  EXPECT_FALSE(visible(player));
  // The main window belongs to the shell shared by the whole process, so it is shown again for the
  // steps and tests that follow.
  ASSERT_TRUE(main.show().ok());

  // A player that took its host to fullscreen stays as it is, without placement, until it is hidden.
  put_youtube_player_session(label, YouTubePlayerSession{std::nullopt, "main", true, false});
  // The step before left the player hidden, yet after this call it is visible, while the record's
  // bounds stay empty because nothing was placed.
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {0, 0, 5, 5}, true})), "ok");
  EXPECT_TRUE(visible(player));
  session = youtube_player_session(label);
  EXPECT_EQ(session->presentation, PlayerPresentation::fullscreen);
  EXPECT_FALSE(session->bounds);
  std::vector<FollowerSlot> followers;
  // A fullscreen player is not collected as a follower, so laying out the owner's followers does
  // not move it.
  EXPECT_EQ(collect_youtube_followers("main", followers), 0U);
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {0, 0, 5, 5}, false})), "ok");
  EXPECT_EQ(youtube_player_session(label)->presentation, PlayerPresentation::fullscreen);  // `visible` does not decide
  ASSERT_EQ(error_of(youtube_player_layout(app, "main", {kId, {0, 0, 5, 5}, true, false})), "ok");
  // The hidden panel, unlike `visible` being false, ends the fullscreen state: the host flag is
  // cleared and the player is hidden.
  session = youtube_player_session(label);
  EXPECT_FALSE(session->host_fullscreened);
  EXPECT_EQ(session->presentation, PlayerPresentation::hidden);
  EXPECT_FALSE(visible(player));

  // A host window that is gone is reported on the fullscreen path.
  put_youtube_player_session(label, YouTubePlayerSession{std::nullopt, "gone-host", true, false});
  // The label still names `main`, so the error shows that the host is looked up from the session
  // record and not from the label.
  EXPECT_EQ(error_of(leave_youtube_fullscreen(app, label)), kYoutubeHostClosed);

  // The record is gone as soon as the call returns, while the window disappears later in the main
  // loop. That is why one is checked directly and the other is awaited.
  ASSERT_EQ(error_of(youtube_player_destroy(app, "main", kId)), "ok");
  EXPECT_FALSE(youtube_player_session(label));
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(label); }));
}

TEST(YoutubePlayers, ControlRunsInThePageAndSnapshotsReachOnlyTheirOwner) {
  shell::App app = *testing::shell_world().app;
  const std::string label = youtube_player_label("main", kId);
  auto player = make_player(app, label);
  WebKitWebView* page = player.webview()->native();
  // The load must finish first, because a page load replaces the window object and would drop the
  // recorder installed next.
  ASSERT_TRUE(testing::wait_page_loaded(page));
  ASSERT_TRUE(testing::call_in_page(
      page, "window.__calls = []; window.vornYoutubeCommand = (m, a) => window.__calls.push([m, a]); return 1;"));
  ASSERT_EQ(error_of(youtube_player_control(app, "main", kId, "seekTo", nlohmann::json{12.5, true})), "ok");
  // The closing tag and the line separator U+2028 are characters that can break script text when
  // inserted raw; the argument has to reach the page unchanged.
  ASSERT_EQ(error_of(youtube_player_control(app, "main", kId, "reaction", nlohmann::json{"</script>\u2028"})), "ok");
  nlohmann::json calls;
  ASSERT_TRUE(testing::pump_until([&] {
    calls = testing::call_in_page(page, "return window.__calls;").value_or(nlohmann::json());
    return calls.size() == 2;
  }));
  EXPECT_EQ(calls, nlohmann::json::parse(R"([["seekTo", [12.5, true]], ["reaction", ["</script>\u2028"]]])"));

  WebKitWebView* main_page = app.window("main")->webview()->native();
  // The listener has to be in place before the snapshot is sent, as an event is not kept for later
  // listeners.
  ASSERT_TRUE(testing::listen_in_page(main_page, {std::string(kYoutubePlayerStateEvent)}));
  const PlayerSnapshot snapshot{kId, "main", true, 1, 2.5, 60, std::nullopt, false};
  // A snapshot is accepted just from the player window whose label matches its owner and id. The
  // owner's own page is refused, and so is the right window naming another owner.
  EXPECT_EQ(error_of(youtube_player_snapshot(app, "main", snapshot)), kWrongPlayerSession);
  auto other_owner = snapshot;
  other_owner.owner = "main2";
  EXPECT_EQ(error_of(youtube_player_snapshot(app, label, other_owner)), kWrongPlayerSession);
  auto bad_id = snapshot;
  bad_id.id = "x";
  EXPECT_EQ(error_of(youtube_player_snapshot(app, label, bad_id)), kInvalidPlayerSession);
  ASSERT_EQ(error_of(youtube_player_snapshot(app, label, snapshot)), "ok");
  nlohmann::json seen;
  ASSERT_TRUE(testing::pump_until([&] {
    seen = testing::seen_in_page(main_page);
    return !seen.empty();
  }));
  // One event in total means that the three refused snapshots were not passed on. An entry is a
  // pair of event name and payload, so index 1 is the payload.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0][1], core::json_encode(snapshot));
  EXPECT_EQ(seen[0][1]["live"], false);
  (void)player.destroy();
}

TEST(YoutubePlayers, APageLoadEndsOnlyItsOwnersPlayers) {
  shell::App app = *testing::shell_world().app;
  const std::string mine = youtube_player_label("main", kId);
  // Two near misses: an owner whose name merely begins with `main`, and the right prefix followed
  // by something that is no session id.
  const std::vector<std::string> others = {youtube_player_label("main2", kId), "youtube-player-main-not-a-session-id"};
  make_player(app, mine);
  put_youtube_player_session(mine, YouTubePlayerSession{FollowerRect{1, 2, 3, 4}, "main", false, false,
                                                        PlayerPresentation::shown});
  for (const auto& label : others) make_player(app, label);

  // A load inside a player tears nothing down.
  teardown_stale_youtube_players(app, mine);
  // There is no event for something that does not happen, so the loop runs a while to give a wrong
  // teardown time to show.
  testing::settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(app.window(mine));

  teardown_stale_youtube_players(app, "main");
  EXPECT_FALSE(youtube_player_session(mine));
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(mine); }));
  // Checked after the owned window has gone, when a teardown requested along with it would have
  // had its chance to run.
  for (const auto& label : others) {
    EXPECT_TRUE(app.window(label)) << label;
    (void)app.window(label)->destroy();
  }
}

} // namespace
} // namespace vorn
