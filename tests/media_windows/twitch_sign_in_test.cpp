// The sign-in pop-up's request reader and redirect match.

#include <string>

#include <gtest/gtest.h>

#include "media_windows/twitch_sign_in.h"

namespace vorn {
namespace {

constexpr const char* kAuth =
    "https://id.twitch.tv/oauth2/authorize?client_id=c&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s1";

TEST(TwitchSignInRequest, RefusesWhatCouldSendTheCodeElsewhere) {
  struct Case {
    const char* auth;
    const char* error;
  };
  // The error column holds the start of the expected text, so the entries ending in ": " leave
  // room for a detail after it. Besides a wrong scheme or host, user info and a port of 8443 are
  // refused, and the parameter name is matched with its case.
  const Case cases[] = {
      {"not a url", "invalid auth url: "},
      {"http://id.twitch.tv/oauth2/authorize?redirect_uri=https://a/cb", "auth_url must be https on id.twitch.tv"},
      {"https://id.twitch.tv.evil/oauth2/authorize?redirect_uri=https://a/cb", "auth_url must be https on id.twitch.tv"},
      {"https://u@id.twitch.tv/oauth2/authorize?redirect_uri=https://a/cb", "auth_url must be https on id.twitch.tv"},
      {"https://id.twitch.tv:8443/oauth2/authorize?redirect_uri=https://a/cb", "auth_url must be https on id.twitch.tv"},
      {"javascript:alert(1)", "auth_url must be https on id.twitch.tv"},
      {"https://id.twitch.tv/oauth2/authorize", "auth_url missing redirect_uri"},
      {"https://id.twitch.tv/oauth2/authorize?Redirect_Uri=https://a/cb", "auth_url missing redirect_uri"},
      {"https://id.twitch.tv/oauth2/authorize?redirect_uri=&state=s", "auth_url redirect_uri is empty"},
      {"https://id.twitch.tv/oauth2/authorize?redirect_uri=cb", "invalid redirect_uri: "},
      {"https://id.twitch.tv/oauth2/authorize?redirect_uri=file%3A%2F%2F%2Fcb", "invalid redirect_uri: "},
  };
  for (const auto& c : cases) {
    auto read = read_twitch_sign_in_request(c.auth);
    ASSERT_FALSE(read.has_value()) << c.auth;
    // rfind with position 0 can match at index 0 alone, which makes this a starts-with test.
    EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << c.auth << " -> " << read.error();
  }
  // The host is compared without regard to case, the first of two redirect_uri values wins, and a
  // missing state reads as nullopt rather than an empty string.
  auto two = read_twitch_sign_in_request(
      "https://ID.twitch.tv/oauth2/authorize?redirect_uri=https://first/cb&redirect_uri=https://second/cb");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->redirect.href(), "https://first/cb");
  EXPECT_EQ(two->state, std::nullopt);
}

TEST(TwitchSignInWatch, OnlyTheParsedRedirectEndpointIsCaught) {
  auto request = read_twitch_sign_in_request(kAuth);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->state, "s1");
  TwitchSignInWatch watch(*request);
  const char* passed[] = {
      "https://id.twitch.tv/oauth2/authorize?x",
      "https://app.example/cbx?code=a&state=s1",         // a longer path
      "https://app.example.evil/cb?code=a&state=s1",     // a longer host
      "https://app.example:444/cb?code=a&state=s1",      // another port
      "http://app.example/cb?code=a&state=s1",           // another scheme
      "https://evil/?next=https://app.example/cb&state=s1",
      "https://app.example/cb/?code=a&state=s1",
  };
  for (const char* url : passed) {
    EXPECT_FALSE(watch.match(url)) << url;
  }
  // The same watch must still be open here, because the matching redirect below is given to it.
  EXPECT_FALSE(watch.completed());

  // An upper-case host and the default port 443 still name the same endpoint. The code is
  // repeated: "a+b%21" gives way to the later "c+d%21", which decodes to "c d!". The fragment does
  // not end up in any value.
  auto answer = watch.match("https://APP.example:443/cb?code=a+b%21&state=s1&code=c+d%21#f");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (TwitchOAuthCallback{"c d!", "s1", std::nullopt}));
  EXPECT_TRUE(watch.completed());
  EXPECT_EQ(to_json(*answer).dump(), R"({"code":"c d!","state":"s1","error":null})");
}

TEST(TwitchSignInWatch, AForeignStateDropsTheCode) {
  // One watch answers all the cases in turn, so a match must not stop it from matching again.
  TwitchSignInWatch watch(*read_twitch_sign_in_request(kAuth));
  struct Case {
    const char* url;
    TwitchOAuthCallback want;
  };
  const Case cases[] = {
      {"https://app.example/cb?code=a+b%21&state=s1", {"a b!", "s1", std::nullopt}},
      {"https://app.example/cb?code=x&state=s2", {std::nullopt, "s2", "state_mismatch"}},
      {"https://app.example/cb", {std::nullopt, std::nullopt, "state_mismatch"}},
      {"https://app.example/cb?error=access_denied&state=s1", {std::nullopt, "s1", "access_denied"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch.match(c.url), c.want) << c.url;
  }
  // No state was sent here and none comes back, so the two agree and no state_mismatch is
  // reported.
  TwitchSignInWatch stateless(*read_twitch_sign_in_request(
      "https://id.twitch.tv/oauth2/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A3000%2F"));
  EXPECT_EQ(stateless.match("http://localhost:3000/"), (TwitchOAuthCallback{}));
  EXPECT_EQ(to_json(TwitchOAuthCallback{}).dump(), R"({"code":null,"state":null,"error":null})");
}

} // namespace
} // namespace vorn
