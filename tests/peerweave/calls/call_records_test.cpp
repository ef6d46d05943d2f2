#include "peerweave/calls/call_media/call_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::peerweave {
namespace {

TEST(CallShareRecords, ReadsAndRefusals) {
  struct Case {
    const char* name;
    const char* json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"object", R"({"parentId":"p","kind":"camera","source":{"id":"c","kind":"camera"}})", true},
      {"kind absent is screen", R"({"parentId":"p"})", true},
      {"array form", R"(["p","screen",{"id":"0","kind":"screen","width":1280}])", true},
      {"single-key kind", R"({"parentId":"p","kind":{"camera":null}})", true},
      {"no parentId", R"({"kind":"screen"})", false},
      {"kind Screen", R"({"parentId":"p","kind":"Screen"})", false},
      {"extra field in Screen", R"({"parentId":"p","extra":1})", false},
      {"extra field in source", R"({"parentId":"p","source":{"id":"0","kind":"screen","foo":1}})", false},
      {"negative width", R"({"parentId":"p","source":{"id":"0","kind":"screen","width":-1}})", false},
      {"string", R"("p")", false},
  };
  for (const auto& c : cases) {
    auto read = core::json_bind<Screen>(nlohmann::json::parse(c.json));
    EXPECT_EQ(static_cast<bool>(read), c.accepted) << c.name << (read ? "" : ": " + read.error().text());
  }
  auto array = core::json_bind<Screen>(nlohmann::json::parse(R"(["p","camera",{"id":"c","kind":"camera"}])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->parentId, "p");
  EXPECT_EQ(array->kind, VideoKind::camera);
  EXPECT_EQ(array->source->id, "c");
  EXPECT_EQ(core::json_bind<Screen>(nlohmann::json::parse(R"({"parentId":"p"})"))->kind, VideoKind::screen);

  auto wrong_type = core::json_bind<Screen>(nlohmann::json::parse("5"));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().text().find("struct Screen"), std::string::npos) << wrong_type.error().text();
  auto capital = core::json_bind<VideoKind>(nlohmann::json("Screen"));
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().text().find("unknown variant"), std::string::npos);
}

TEST(CallRoute, FlagCombinations) {
  struct Case {
    const char* name;
    std::optional<bool> private_route;
    std::optional<bool> hybrid_route;
    bool direct_allowed;
    std::size_t servers;
    std::optional<CallRoute> route;
  };
  const std::vector<Case> cases = {
      {"private", true, std::nullopt, false, 0, CallRoute::private_only},
      {"private hybrid false", true, false, false, 0, CallRoute::private_only},
      {"private with directAllowed", true, std::nullopt, true, 0, std::nullopt},
      {"private with hybrid", true, true, false, 0, std::nullopt},
      {"private with a server", true, std::nullopt, false, 1, std::nullopt},
      {"hybrid, direct not allowed", false, true, false, 2, CallRoute::hybrid},
      {"hybrid, direct allowed", std::nullopt, true, true, 0, CallRoute::hybrid},
      {"direct", std::nullopt, std::nullopt, true, 3, CallRoute::direct},
      {"direct, private false", false, false, true, 0, CallRoute::direct},
      {"nothing allowed", false, std::nullopt, false, 0, std::nullopt},
      {"nothing set", std::nullopt, std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto route = settle_call_route(c.private_route, c.hybrid_route, c.direct_allowed, c.servers);
    if (c.route) {
      ASSERT_TRUE(route) << c.name;
      EXPECT_EQ(*route, *c.route) << c.name;
    } else {
      ASSERT_FALSE(route) << c.name;
      EXPECT_EQ(route.error(), kCallMediaUnavailable) << c.name;
    }
  }
}

TEST(CallEvents, Serialised) {
  EXPECT_EQ(serialize_call_media_event(StateEvent{"connected"}), R"({"type":"state","state":"connected"})");
  EXPECT_EQ(serialize_call_media_event(ShareQualityEvent{true}), R"({"type":"sharequality","paused":true})");
  EXPECT_EQ(serialize_call_media_event(StatsEvent{{42.5, std::nullopt, "relay"}}),
            R"({"type":"stats","rttMs":42.5,"availableBps":null,"route":"relay"})");
  CandidatesEvent candidates;
  candidates.batch.candidates.push_back({"candidate:1 1 udp 1 192.0.2.1 5000 typ host", "0", 0});
  candidates.batch.signature = std::string(128, 'a');
  EXPECT_EQ(serialize_call_media_event(candidates),
            R"({"type":"candidates","batch":{"candidates":[{"sdp":"candidate:1 1 udp 1 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}],"signature":")" +
                std::string(128, 'a') + R"("}})");
  candidates.routeClass = "private";
  EXPECT_NE(serialize_call_media_event(candidates).find(R"(,"routeClass":"private"})"), std::string::npos);
}

} // namespace
} // namespace vorn::peerweave
