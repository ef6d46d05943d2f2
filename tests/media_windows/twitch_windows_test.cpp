// The Twitch follower windows' channel rule and addresses.

#include <string>

#include <gtest/gtest.h>

#include "bridge/command_bodies.h"
#include "media_windows/commands.h"
#include "media_windows/twitch_windows.h"

namespace vorn {
namespace {

// The length limit lies between 25, accepted, and 26, refused. The refused name is quoted in its
// lowered form, which shows that lowering comes before the check; that is also why the Kelvin sign
// passes as a plain k. Its literal is split in two because the "e" of "elvin" would otherwise be
// read as another hex digit of the escape.
TEST(TwitchChannel, LowersThenAcceptsOnlyShortWordCharacters) {
  struct Case {
    std::string channel;
    std::string want;  // the channel, or the error
  };
  const Case cases[] = {
      {"Foo_Bar", "foo_bar"},
      {std::string(25, 'a'), std::string(25, 'a')},
      {std::string(26, 'A'), "invalid twitch channel: \"" + std::string(26, 'a') + "\""},
      {"", "invalid twitch channel: \"\""},
      {"foo bar", "invalid twitch channel: \"foo bar\""},
      {" foo", "invalid twitch channel: \" foo\""},
      {"foo-bar", "invalid twitch channel: \"foo-bar\""},
      {"foo.bar", "invalid twitch channel: \"foo.bar\""},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lowers to k
      {"\xC3\x89t\xC3\xA9", "invalid twitch channel: \"\xC3\xA9t\xC3\xA9\""},
      {"a\"b\\c\n\x01", "invalid twitch channel: \"a\\\"b\\\\c\\n\\u{1}\""},
  };
  for (const auto& c : cases) {
    auto got = normalize_twitch_channel(c.channel);
    // The name and the error share one column, so this comparison also fails when a channel is
    // accepted that should be refused, or the reverse.
    EXPECT_EQ(got.has_value() ? *got : got.error(), c.want) << c.channel;
  }
}

TEST(TwitchChannel, FollowerAddresses) {
  EXPECT_EQ(twitch_follower_url(TwitchWindow::chat, "foo_bar"), "https://www.twitch.tv/popout/foo_bar/chat?popout=&darkpopout");
  EXPECT_EQ(twitch_follower_url(TwitchWindow::player, "foo_bar"),
            "https://player.twitch.tv/?channel=foo_bar&parent=player.twitch.tv&autoplay=true&muted=true");
}

TEST(MediaWindowsCommands, TheTwitchCommandsHaveTypedBodies) {
  CommandBodies bodies;
  // Default-made dependencies are enough because the commands are registered here but not run.
  auto registered = register_media_windows_commands(bodies, MediaWindowsCommandDeps{});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  for (auto missing : bodies.missing_bodies()) {
    EXPECT_FALSE(missing.starts_with("twitch_")) << missing;
    EXPECT_NE(missing, "stream_pip_supported");
    EXPECT_NE(missing, "theater_overlay_supported");
  }
}

} // namespace
} // namespace vorn
