// The YouTube players' session ids, labels and snapshot reading, and the
// Studio scheme's routes, content types and headers: pure rules, no display.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_windows/commands.h"
#include "media_windows/fetch_commands.h"
#include "media_windows/studio.h"
#include "media_windows/youtube_player.h"

namespace vorn {
namespace {

// Every row agrees with its command's declared keys and types (start-up stops otherwise).
TEST(MediaWindowsCommands, RowsMatchTheirDeclarations) {
  // Default-constructed dependencies are enough here, because the commands are registered and
  // never run.
  CommandBodies bodies;
  auto windows = register_media_windows_commands(bodies, MediaWindowsCommandDeps{});
  EXPECT_TRUE(windows.has_value()) << windows.error();
  auto fetches = register_media_windows_fetch_commands(bodies, MediaWindowsFetchCommandDeps{});
  EXPECT_TRUE(fetches.has_value()) << fetches.error();
}

TEST(PlayerSessions, SessionIdsAndOwnedLabels) {
  // Thirty-six hyphens pass, so the rule looks at the length and the characters, not at where the
  // hyphens stand. Upper-case hex passes too, while a `g` or a space fails even at the right
  // length.
  const std::string hyphens(36, '-');
  struct Case {
    std::string id;
    bool ok;
  };
  for (const Case& c : {Case{hyphens, true}, Case{"01234567-89ab-cdef-0123-456789ABCDEF", true},
                        Case{"01234567-89ab-cdef-0123-456789abcdeg", false}, Case{std::string(35, 'a'), false},
                        Case{std::string(37, 'a'), false}, Case{"", false},
                        Case{"01234567-89ab-cdef-0123-456789abcd f", false}}) {
    EXPECT_EQ(is_player_session_id(c.id), c.ok) << c.id;
  }
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(youtube_player_label("main", id), "youtube-player-main-" + id);
  // The label must be the prefix, the exact owner, a hyphen and a valid session id. With owner
  // `main`, a label for `main2` fails at the character after `main`, and a trailing `x` makes the
  // id 37 characters long.
  EXPECT_TRUE(is_owned_player_label("youtube-player-main-" + id, "main"));
  EXPECT_FALSE(is_owned_player_label("youtube-player-main2-" + id, "main"));
  EXPECT_FALSE(is_owned_player_label("youtube-player-main-" + id + "x", "main"));
  EXPECT_FALSE(is_owned_player_label("youtube-player-main-not-a-session", "main"));
  EXPECT_FALSE(is_owned_player_label("youtube-player-main" + id, "main"));
}

TEST(PlayerSessions, SnapshotReading) {
  // `error` and `live` are left out on purpose: they read as absent and false. The whole number 3
  // is accepted for `time` and becomes the double 3.0.
  const auto base = nlohmann::json{{"id", "i"}, {"owner", "main"}, {"ready", true},
                                   {"state", 1},  {"time", 3},       {"duration", 10.5}};
  auto parsed = parse_player_snapshot(base);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, (PlayerSnapshot{"i", "main", true, 1, 3.0, 10.5, std::nullopt, false}));
  // Comparing the dumped text, not a parsed value, also fixes the key order, the written-out null
  // for an absent error and the `3.0` form of the time.
  EXPECT_EQ(core::json_encode(*parsed).dump(),
            R"({"id":"i","owner":"main","ready":true,"state":1,"time":3.0,"duration":10.5,"error":null,"live":false})");

  auto with_extras = base;
  with_extras["error"] = 150;
  with_extras["live"] = true;
  with_extras["unknown"] = "ignored";
  EXPECT_EQ(parse_player_snapshot(with_extras)->error, 150);

  // Each row spoils one field of a fresh copy, so a refusal can come from that field alone.
  // 4294967296 is 2 to the power 32, one more than the largest unsigned 32-bit value, so it must
  // be refused and not wrapped to 0.
  for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"state", 1.5}, {"state", 4294967296LL}, {"error", "x"}, {"ready", 1}}) {
    auto bad = base;
    bad[key] = value;
    auto refused = parse_player_snapshot(bad);
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_TRUE(refused.error().starts_with("invalid args `snapshot` for command `youtube_player_snapshot`: "))
        << refused.error();
  }
  // Unlike `error` and `live`, `duration` has no default, and the message has to name it.
  auto missing = base;
  missing.erase("duration");
  EXPECT_NE(parse_player_snapshot(missing).error().find("missing field `duration`"), std::string::npos);
}

// Asset table whose files contain their own path as their bytes. The body of a response therefore
// tells which key was found, which is how the route test detects a fallback to the Studio page.
class Files final : public Assets {
 public:
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) const override {
    for (std::string_view known : {"/studio.html", "/studio/assets/app.js", "/studio/assets/LICENSE", "/assets/x.css",
                                   "/assets/A.CSS", "/assets/f.woff"}) {
      // A key matches with or without its leading slash, so `assets/x.css` finds `/assets/x.css`.
      // The bytes returned are the form with the slash either way, which keeps the expected bodies
      // independent of the form asked for.
      if (path == known || (!path.starts_with('/') && path == known.substr(1))) {
        return std::vector<std::uint8_t>(known.begin(), known.end());
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<PolicyHash> page_hashes(std::string_view) const override { return {}; }
};

// Names are compared exactly, including case. An absent header gives a text that no expectation
// uses, so the comparison fails with a readable message.
std::string header(const shell::AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(StudioScheme, RoutesTypesAndHeaders) {
  const Files files;
  struct Case {
    const char* path;
    int status;
    const char* body;  // the key that answered, for 200s
    const char* type;
  };
  // Unknown paths below `/studio` and the empty path fall back to the Studio page, but a path
  // under `/studio/assets/` that names no file is a 404, so a missing script is never answered
  // with HTML. The type is chosen by a case-sensitive extension: `x.css` is `text/css`, `A.CSS` is
  // plain bytes.
  for (const Case& c : {Case{"/studio/editor/42", 200, "/studio.html", "text/html"},
                        Case{"", 200, "/studio.html", "text/html"}, Case{"/studio", 200, "/studio.html", "text/html"},
                        Case{"/studio/assets/app.js", 200, "/studio/assets/app.js", "text/javascript"},
                        Case{"/studio/assets/LICENSE", 200, "/studio/assets/LICENSE", "application/octet-stream"},
                        Case{"/assets/x.css", 200, "/assets/x.css", "text/css"},
                        Case{"/assets/A.CSS", 200, "/assets/A.CSS", "application/octet-stream"},
                        Case{"/assets/f.woff", 200, "/assets/f.woff", "application/octet-stream"},
                        Case{"/studio/assets/", 404, nullptr, "text/html"}, Case{"/nothing", 404, nullptr, "text/html"}}) {
    const auto response = serve_studio_asset(files, c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(response, "Cross-Origin-Opener-Policy"), "same-origin") << c.path;
    EXPECT_EQ(header(response, "Cross-Origin-Embedder-Policy"), "require-corp") << c.path;
    if (c.status == 200) {
      // Checking the number of headers catches extra ones that the lookups by name would miss. A
      // found asset has the type, the two isolation headers and `nosniff`; a 404 has the first
      // three.
      EXPECT_EQ(response.headers.size(), 4U) << c.path;
      EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << c.path;
      EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body) << c.path;
    } else {
      EXPECT_EQ(response.headers.size(), 3U) << c.path;
    }
  }
  // The missing path is shown on the page as text, never as markup.
  const auto missing = serve_studio_asset(files, "/<script>x</script>");
  const std::string page(missing.body.begin(), missing.body.end());
  EXPECT_NE(page.find("Studio assets not found"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(StudioTokens, IdsGrowAndRepliesGoOnceToTheirOwnRequest) {
  // Ids are compared with one another and not with fixed numbers, so the test does not depend on
  // how many were handed out before it.
  auto [first, first_answer] = register_studio_token_request();
  auto [second, second_answer] = register_studio_token_request();
  EXPECT_EQ(second, first + 1);
  // A refused caller must leave the request pending: the reply from `main` to the same id below
  // still has to arrive.
  EXPECT_EQ(studio_token_reply("studio", first, "t", std::nullopt).error(), kOnlyMainLendsSession);
  ASSERT_TRUE(studio_token_reply("main", second, "two", "boom").has_value());  // the error wins
  ASSERT_TRUE(studio_token_reply("main", first, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(studio_token_reply("main", first, "late", std::nullopt).has_value());  // no longer pending
  // A zero wait just polls, since the replies were given above. The layers are, from outside in: a
  // reply arrived, it is not an error, and it holds an optional token, which is empty here. The
  // `late` token would show up at the last layer if it had replaced the first reply.
  auto a = first_answer.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  EXPECT_FALSE(a->value().has_value());
  auto b = second_answer.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->error(), "boom");

  auto [third, third_answer] = register_studio_token_request();
  EXPECT_EQ(third, second + 1);
  // Forgetting drops the pending entry, so the waiting side learns at once that no reply can come
  // and need not run into a timeout.
  forget_studio_token_request(third);
  EXPECT_EQ(third_answer.wait_for(std::chrono::seconds(0)).error(), core::ReplyError::closed);
  auto [fourth, fourth_answer] = register_studio_token_request();
  EXPECT_EQ(fourth, third + 1);  // a forgotten id is never handed out again
}

} // namespace
} // namespace vorn
