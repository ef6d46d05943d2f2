#pragma once

// The Twitch follower windows: a channel's chat (`twitch-chat`) and its player
// (`twitch-player`), borderless windows owned by their anchor window and kept
// over a rectangle of its page through the child-window registry. At most one
// of each kind; creating one that exists navigates it to the new channel.
//
// Thread-safety: the channel and address helpers are pure; the window
// operations run on the main thread.

#include <optional>
#include <string>
#include <string_view>

#include "media_windows/child_windows.h"
#include "media_windows/twitch_follow.h"
#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kTwitchChatHost = "www.twitch.tv";
inline constexpr std::string_view kTwitchPlayerHost = "player.twitch.tv";
inline constexpr double kTwitchMinWindowSize = 48;

// The channel lowered (full Unicode mapping), accepted when 1 to 25 bytes of
// ASCII letters, digits and "_"; else "invalid twitch channel: " and the
// lowered text quoted as a string literal.
[[nodiscard]] core::Expected<std::string, std::string> normalize_twitch_channel(std::string_view channel);
[[nodiscard]] std::string twitch_follower_url(TwitchWindow which, std::string_view channel);
[[nodiscard]] std::string_view twitch_page_script(TwitchWindow which);

struct TwitchCreateArgs {
  std::string channel;
  FollowerRect rect;
  std::optional<std::string> anchor;
  std::optional<double> viewport_w;
  std::optional<double> viewport_h;
  bool start_hidden = false;
};

using TwitchResult = core::Expected<void, std::string>;

TwitchResult twitch_create(const shell::App& app, TwitchWindow which, const TwitchCreateArgs& args);
TwitchResult twitch_resize(const shell::App& app, TwitchWindow which, const FollowerRect& rect,
                           const std::optional<std::string>& anchor, std::optional<double> viewport_w,
                           std::optional<double> viewport_h);
TwitchResult twitch_set_visible(const shell::App& app, TwitchWindow which, bool visible);
TwitchResult twitch_destroy(const shell::App& app, TwitchWindow which);

} // namespace vorn
