#include "media_windows/following.h"

#include "media_windows/seams.h"
#include "media_windows/window_posts.h"
#include "media_windows/twitch_follow.h"

namespace vorn {

namespace {

constexpr TwitchWindow kTwitchOrder[] = {TwitchWindow::player, TwitchWindow::chat};

// A layer is laid out inside its anchor; anything else is moved as a window.
void place_twitch_window(const shell::App& app, const shell::WebviewWindow& window, std::string_view anchor,
                         const FollowerRect& rect) {
  if (!update_child_window(app, window, anchor, rect)) (void)set_child_window_bounds(app, anchor, window, rect);
}

} // namespace

void layout_follower_windows(const FollowerShell& shell, std::string_view label, std::vector<FollowerSlot>& scratch) {
  const std::size_t count = collect_youtube_followers(label, scratch);
  place_followers(shell, label, std::span<const FollowerSlot>(scratch.data(), count));
}

void layout_follower_windows(const shell::App& app, std::string_view label) {
  std::vector<FollowerSlot> followers;  // stays unallocated when nothing follows
  layout_follower_windows(AppFollowerShell(app), label, followers);
}

void refresh_child_windows(const shell::App& app, std::string_view label) {
  for (TwitchWindow which : kTwitchOrder) {
    auto rect = twitch_follow_rect_on(which, label);
    if (!rect) continue;
    auto window = app.window(twitch_window_label(which));
    if (!window) continue;
    place_twitch_window(app, *window, label, *rect);
  }
}

void follow_main_window_twitch(const shell::App& app) {
  const bool player = twitch_follow_rect_on(TwitchWindow::player, kMainWindowLabel).has_value();
  const bool chat = twitch_follow_rect_on(TwitchWindow::chat, kMainWindowLabel).has_value();
  if (player) {
    if (auto window = app.window(kTwitchPlayerLabel)) (void)hide_child_window(app, *window);
  }
  if (chat) {
    if (auto window = app.window(kTwitchChatLabel)) (void)hide_child_window(app, *window);
  }
}

void restore_twitch_windows(const shell::App& app) {
  for (TwitchWindow which : kTwitchOrder) {
    auto rect = twitch_follow_rect_on(which, kMainWindowLabel);
    if (!rect) continue;
    auto window = app.window(twitch_window_label(which));
    if (!window) continue;
    (void)window->set_resizable(false);
    place_twitch_window(app, *window, kMainWindowLabel, *rect);
    (void)show_child_window(app, *window);
  }
}

void close_twitch_windows(const shell::App& app) {
  for (TwitchWindow which : kTwitchOrder) {
    if (auto window = app.window(twitch_window_label(which))) {
      // Posted, so that a page-load or close hook running now finishes first.
      post_window_close(*window);
    }
  }
  reset_twitch_follow(TwitchWindow::player);
  reset_twitch_follow(TwitchWindow::chat);
}

} // namespace vorn
