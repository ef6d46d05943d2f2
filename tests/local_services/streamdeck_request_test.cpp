// Reading a plugin request out of the bytes received so far, the token rules
// and the bodies built from a snapshot.

#include <gtest/gtest.h>

#include "local_services/streamdeck_request.h"

namespace vorn {
namespace {

TEST(StreamDeckRequest, ReadsTheWholeHeadAndTheDeclaredBody) {
  struct Case {
    std::string bytes;
    bool closed;
    StreamDeckReadStep step;
    std::string body;
  };
  const Case cases[] = {
      {"GET /v1/state HTTP/1.1\r\nHost: x", false, StreamDeckReadStep::need_more, ""},  // head in pieces: wait
      {"GET /v1/state HTTP/1.1\r\nHost: x", true, StreamDeckReadStep::drop, ""},
      {"", true, StreamDeckReadStep::drop, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false, StreamDeckReadStep::need_more, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, StreamDeckReadStep::complete, "ab"},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", false, StreamDeckReadStep::complete, "ab"},
      {"POST /a HTTP/1.1\r\ncontent-length: +3\r\n\r\nabcdef", false, StreamDeckReadStep::complete, "abc"},
      {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", false, StreamDeckReadStep::complete, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 12a\r\n\r\nabc", false, StreamDeckReadStep::complete, ""},
      {"POST /a HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", false, StreamDeckReadStep::complete, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nabc", false, StreamDeckReadStep::complete,
       "ab"},
      {"POST /a HTTP/1.1\r\nContent-Length: 131073\r\n\r\n" + std::string(80'000, 'x'), false,
       StreamDeckReadStep::drop, ""},
      {"GET /" + std::string(80'000, 'a'), false, StreamDeckReadStep::drop, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", false,
       StreamDeckReadStep::complete, ""},
  };
  for (const auto& c : cases) {
    const auto read = read_streamdeck_request(c.bytes, c.closed);
    EXPECT_EQ(read.step, c.step) << c.bytes.substr(0, 60);
    if (c.step == StreamDeckReadStep::complete) EXPECT_EQ(read.request->body, c.body) << c.bytes.substr(0, 60);
    // A whole head is there to judge while its body is still on its way.
    if (c.step == StreamDeckReadStep::need_more)
      EXPECT_EQ(read.request.has_value(), c.bytes.find("\r\n\r\n") != std::string::npos) << c.bytes.substr(0, 60);
  }
}

TEST(StreamDeckRequest, ParsesMethodRouteAndHeaders) {
  const auto read =
      read_streamdeck_request("GET /v1/state?x=1 HTTP/1.1\r\nX-Vorn-Token: a\r\nHOST :h\r\nx-vorn-token:  b \r\n"
                              "no colon\r\nBad\xff: v\r\n\r\n",
                              false);
  ASSERT_EQ(read.step, StreamDeckReadStep::complete);
  const auto& r = *read.request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/state?x=1");
  EXPECT_EQ(r.route, "/v1/state");
  EXPECT_EQ(r.headers.at("x-vorn-token"), "b");
  EXPECT_EQ(r.headers.at("host"), "h");
  EXPECT_EQ(r.headers.at("bad\xEF\xBF\xBD"), "v");
}

TEST(StreamDeckRequest, PresentedTokenRules) {
  const auto token_of = [](std::map<std::string, std::string> headers) {
    StreamDeckRequest r;
    r.headers = std::move(headers);
    return presented_streamdeck_token(r);
  };
  EXPECT_EQ(token_of({{"authorization", "Bearer   tok  "}}), "tok");
  EXPECT_EQ(token_of({{"authorization", "bearer tok"}}), std::nullopt);
  EXPECT_EQ(token_of({{"authorization", "BEARER tok"}}), std::nullopt);
  EXPECT_EQ(token_of({{"x-vorn-token", "wrong"}, {"authorization", "Bearer tok"}}), "wrong");
  EXPECT_EQ(token_of({{"x-vorn-token", ""}}), "");

  EXPECT_TRUE(streamdeck_tokens_equal("abc", "abc"));
  EXPECT_FALSE(streamdeck_tokens_equal("abd", "abc"));
  EXPECT_FALSE(streamdeck_tokens_equal("ab", "abc"));
  EXPECT_FALSE(streamdeck_tokens_equal("abcd", "abc"));
  EXPECT_FALSE(streamdeck_tokens_equal("", "abc"));
}

TEST(StreamDeckRequest, BodiesFromTheSnapshot) {
  EXPECT_EQ(streamdeck_json_text(streamdeck_health_body(nlohmann::json::object(), kStreamDeckBridgePort)),
            R"({"bridge":"vorn","inVoice":false,"loggedIn":false,"ok":true,"port":47891})");
  const auto state = streamdeck_state_body(nlohmann::json{{"loggedIn", "true"}, {"muted", true}, {"shardName", 3}});
  EXPECT_FALSE(state["loggedIn"].get<bool>());
  EXPECT_TRUE(state["muted"].get<bool>());
  EXPECT_EQ(state["shardName"], 3);
  EXPECT_TRUE(state["armedRevealId"].is_null());
  EXPECT_FALSE(streamdeck_state_body(nlohmann::json::array({1}))["isGm"].get<bool>());

  EXPECT_TRUE(streamdeck_body_json("").is_null());
  EXPECT_TRUE(streamdeck_body_json("{} x").is_null());
  EXPECT_TRUE(streamdeck_body_json("\"\xff\"").is_null());
  EXPECT_EQ(streamdeck_body_json(R"({"a":1})")["a"], 1);
  EXPECT_EQ(streamdeck_json_text(nlohmann::json("\xff")), "{}");
}

} // namespace
} // namespace vorn
