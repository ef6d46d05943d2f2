/*
 * Keeps two process-wide records, one for the player and one for chat, of the anchor label and
 * rectangle each follows. Every accessor picks its record, takes that record's mutex and copies
 * data in or out, so no reference escapes the lock.
 */
#include "media_windows/twitch_follow.h"

#include <mutex>

namespace vorn {

namespace {

struct FollowRecord {
  std::mutex lock;
  TwitchFollowState state;
};

FollowRecord& record(TwitchWindow which) {
  // Function-local statics are constructed once even when threads race to the first call.
  static FollowRecord player;
  static FollowRecord chat;
  return which == TwitchWindow::player ? player : chat;
}

} // namespace

std::string_view twitch_window_label(TwitchWindow which) {
  return which == TwitchWindow::player ? kTwitchPlayerLabel : kTwitchChatLabel;
}

TwitchFollowState twitch_follow(TwitchWindow which) {
  auto& r = record(which);
  std::lock_guard lock(r.lock);
  return r.state;
}

void set_twitch_follow(TwitchWindow which, std::string_view anchor, const FollowerRect& rect) {
  auto& r = record(which);
  std::lock_guard lock(r.lock);
  r.state.anchor.assign(anchor);
  r.state.rect = rect;
}

void reset_twitch_follow(TwitchWindow which) {
  auto& r = record(which);
  std::lock_guard lock(r.lock);
  r.state.anchor.assign(kMainWindowLabel);
  r.state.rect = FollowerRect{};
}

std::optional<FollowerRect> twitch_follow_rect_on(TwitchWindow which, std::string_view anchor) {
  auto& r = record(which);
  std::lock_guard lock(r.lock);
  // Comparing and copying under one lock keeps the rectangle paired with the anchor it was stored
  // with.
  if (r.state.anchor != anchor) return std::nullopt;
  return r.state.rect;
}

} // namespace vorn
