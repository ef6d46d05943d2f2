#pragma once

// What the two Twitch windows follow: an anchor window's label and a rectangle
// of that window's page. The Twitch create and resize commands write them; the
// follower code reads them on every window event and resets them when the
// windows close. A record outlives its window.
//
// Thread-safety: any thread; each record has its own mutex, never held while a
// window is called and never two at a time.

#include <optional>
#include <string>
#include <string_view>

#include "media_windows/child_windows.h"

namespace vorn {

inline constexpr std::string_view kTwitchChatLabel = "twitch-chat";
inline constexpr std::string_view kTwitchPlayerLabel = "twitch-player";
inline constexpr std::string_view kMainWindowLabel = "main";

enum class TwitchWindow { player, chat };

struct TwitchFollowState {
  std::string anchor{kMainWindowLabel};
  FollowerRect rect;
  friend bool operator==(const TwitchFollowState&, const TwitchFollowState&) = default;
};

[[nodiscard]] std::string_view twitch_window_label(TwitchWindow which);
[[nodiscard]] TwitchFollowState twitch_follow(TwitchWindow which);
void set_twitch_follow(TwitchWindow which, std::string_view anchor, const FollowerRect& rect);
// Back to `main` and a zero rectangle.
void reset_twitch_follow(TwitchWindow which);
// The rectangle when the record's anchor is exactly `anchor`; one comparison
// and no allocation otherwise.
[[nodiscard]] std::optional<FollowerRect> twitch_follow_rect_on(TwitchWindow which, std::string_view anchor);

} // namespace vorn
