// Under a window manager (openbox on the test's own Xvfb): a YouTube player
// hides while its owner is minimized, even when the page asks for it, and
// shows again once the owner is back.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "media_windows/youtube_player.h"
#include "temp_dir.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

constexpr const char* kId = "01234567-89ab-cdef-0123-456789abcdef";

// A failed query counts as false, so a true answer needs both a successful call and a true value.
bool answer(const shell::Result<bool>& result) { return result.ok() && result.value(); }

TEST(YoutubePlayersUnderAWindowManager, AMinimizedOwnerHidesItsPlayer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  pid_t openbox = testing::spawn_process({"openbox", "--sm-disable"});
  ASSERT_GT(openbox, 0);
  // The window manager sets this root property once it is running. Iconifying below relies on it,
  // so nothing is created before the property can be read.
  ASSERT_TRUE(testing::eventually([] {
    return testing::run_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
  }));
  testing::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  shell::AppBuilder builder;
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error();
  shell::App app = *built;
  shell::WindowConfig config;
  config.url = "about:blank";
  auto main = app.create_window(config);
  ASSERT_TRUE(main.ok()) << main.error();
  // The same config is reused for the player, so the blank page carries over and just the label,
  // visibility and decorations change.
  config.label = youtube_player_label("main", kId);
  config.visible = false;
  config.decorations = false;
  auto player = app.create_window(config);
  ASSERT_TRUE(player.ok()) << player.error();
  put_youtube_player_session(player->label(), YouTubePlayerSession{std::nullopt, "main"});
  // Layout depends on the owner's state, and a new window becomes visible some time after it is
  // created, so the loop runs until it is.
  ASSERT_TRUE(testing::pump_until([&] { return answer(main->is_visible()) && !answer(main->is_minimized()); }));

  const PlayerLayout layout{kId, FollowerRect{10, 10, 100, 60}, true};
  ASSERT_TRUE(youtube_player_layout(app, "main", layout).has_value());
  EXPECT_TRUE(answer(player->is_visible()));

  // This is a request to the window manager, which takes effect later. The state is awaited before
  // the same layout, still asking for a visible player, is sent again.
  gtk_window_iconify(main->gtk_window());
  ASSERT_TRUE(testing::pump_until([&] { return answer(main->is_minimized()); }));
  ASSERT_TRUE(youtube_player_layout(app, "main", layout).has_value());
  EXPECT_FALSE(answer(player->is_visible()));
  EXPECT_EQ(youtube_player_session(player->label())->presentation, PlayerPresentation::hidden);

  ASSERT_TRUE(main->unminimize().ok());
  ASSERT_TRUE(testing::pump_until([&] { return !answer(main->is_minimized()); }));
  // The layout is identical in all three calls, so the owner's state is what makes the outcome
  // differ.
  ASSERT_TRUE(youtube_player_layout(app, "main", layout).has_value());
  EXPECT_TRUE(answer(player->is_visible()));
  EXPECT_EQ(youtube_player_session(player->label())->presentation, PlayerPresentation::shown);

  (void)player->destroy();
  (void)main->destroy();
  testing::stop_process(openbox);
}

} // namespace
} // namespace vorn
