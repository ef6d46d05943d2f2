// The Studio over the real shell and WebKitGTK (under Xvfb): its scheme's
// page is cross-origin isolated, messages go between the Studio window and
// the main page, and the session token is lent by the main page. The host
// never opens the Studio on this platform; the tests open a window labelled
// `studio` themselves where one must exist.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_windows/studio.h"
#include "shell_world.h"
#include "vorn/core/clock.h"
#include "vorn/core/runtime.h"

namespace vorn {
namespace {

std::string error_of(const core::Expected<void, std::string>& result) { return result ? "ok" : result.error(); }

WebKitWebView* main_page(const shell::App& app) { return app.window("main")->webview()->native(); }

shell::WebviewWindow open_studio(shell::App& app) {
  shell::WindowConfig config;
  config.label = std::string(kStudioLabel);
  config.url = "vornstudio:///studio/editor/42";
  config.visible = false;
  auto window = app.create_window(config);
  EXPECT_TRUE(window.ok()) << window.error();
  EXPECT_TRUE(testing::wait_page_loaded(window->webview()->native()));
  return *window;
}

// The page carries exactly the four headers a cross-origin isolated page
// needs. WebKitGTK (2.50) isolates only pages it loads over http(s): a page of
// a custom scheme with the same headers still reads crossOriginIsolated false,
// so that is not asserted here.
TEST(StudioWindow, SchemePageCarriesTheIsolationHeaders) {
  shell::App app = *testing::shell_world().app;
  auto studio = open_studio(app);
  WebKitWebView* view = studio.webview()->native();
  auto probe = testing::call_in_page(view, R"JS(
    const r = await fetch(location.href);
    const headers = {};
    for (const [k, v] of r.headers) headers[k] = v;
    return [location.href, isSecureContext, document.title, r.status, headers];
  )JS");
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, nlohmann::json::parse(R"([
    "vornstudio:///studio/editor/42", true, "Studio", 200,
    {"content-type": "text/html", "cross-origin-opener-policy": "same-origin",
     "cross-origin-embedder-policy": "require-corp", "x-content-type-options": "nosniff"}])"));
  auto script = testing::call_in_page(view, R"JS(
    const r = await fetch('/studio/assets/app.js');
    return [r.status, r.headers.get('content-type'), await r.text()];
  )JS");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, nlohmann::json::parse(R"([200, "text/javascript", "window.studioLoaded = true;"])"));
  (void)studio.destroy();
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(kStudioLabel); }));
}

TEST(StudioWindow, MessagesBetweenTheStudioAndTheCall) {
  shell::App app = *testing::shell_world().app;
  ASSERT_TRUE(testing::listen_in_page(main_page(app), {std::string(kStudioVoiceFromStudioEvent)}));
  const std::string at_limit(kStudioMessageLimit, 'm');
  const std::string over_limit(kStudioMessageLimit + 1, 'm');
  const std::string size_text = "studio voice message over 65536 bytes";

  EXPECT_EQ(error_of(studio_voice_to_main(app, "main", "hi")), kOnlyStudioTalksToCall);
  EXPECT_EQ(error_of(studio_voice_to_main(app, "studio", over_limit)), size_text);
  EXPECT_EQ(error_of(studio_voice_to_studio(app, "studio", "hi")), kOnlyMainAnswersStudio);
  EXPECT_EQ(error_of(studio_voice_to_studio(app, "main", over_limit)), size_text);
  // No Studio window: the answer succeeds and goes nowhere.
  EXPECT_EQ(error_of(studio_voice_to_studio(app, "main", "nobody")), "ok");

  ASSERT_EQ(error_of(studio_voice_to_main(app, "studio", at_limit)), "ok");
  nlohmann::json seen;
  ASSERT_TRUE(testing::pump_until([&] {
    seen = testing::seen_in_page(main_page(app));
    return !seen.empty();
  }));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0][1].get<std::string>().size(), kStudioMessageLimit);

  auto studio = open_studio(app);
  ASSERT_TRUE(testing::listen_in_page(studio.webview()->native(), {std::string(kStudioVoiceToStudioEvent)}));
  ASSERT_EQ(error_of(studio_voice_to_studio(app, "main", "{\"muted\":true}")), "ok");
  ASSERT_TRUE(testing::pump_until([&] {
    seen = testing::seen_in_page(studio.webview()->native());
    return !seen.empty();
  }));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0], nlohmann::json::array({kStudioVoiceToStudioEvent, "{\"muted\":true}"}));

  // Ending the session closes the Studio and brings the main window back; without one it touches nothing.
  int shown = 0;
  const auto show = [&](const shell::App&) { ++shown; };
  ASSERT_EQ(error_of(end_studio_session(app, show)), "ok");
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(testing::pump_until([&] { return !app.window(kStudioLabel); }));
  ASSERT_EQ(error_of(end_studio_session(app, show)), "ok");
  EXPECT_EQ(shown, 1);
}

// Runs one token request on the runtime while this (main) thread serves the pages.
struct TokenCall {
  core::Task<StudioTokenAnswer> task;
  std::optional<core::Expected<StudioTokenAnswer, core::TaskError>> result;

  bool done() {
    if (!result) result = task.wait_for(std::chrono::seconds(0));
    return result.has_value();
  }
  [[nodiscard]] std::string text() const {
    if (!result || !result->has_value()) return "<no answer>";
    const StudioTokenAnswer& answer = result->value();
    if (!answer) return "error: " + answer.error();
    return answer.value().value_or("<null>");
  }
};

TEST(StudioWindow, TheMainPageLendsTheSessionToken) {
  shell::App app = *testing::shell_world().app;
  core::Runtime runtime(core::RuntimeConfig{2});
  auto clock = std::make_shared<core::ManualClock>();
  auto ask = [&](std::string caller, std::optional<std::string> held) {
    auto op = studio_access_token(app, std::move(caller), std::move(held), clock);
    return TokenCall{runtime.spawn(std::move(op)), std::nullopt};
  };
  WebKitWebView* page = main_page(app);
  ASSERT_TRUE(testing::listen_in_page(page, {std::string(kStudioTokenRequestEvent)}));
  auto next_requests = [&](std::size_t count) {
    nlohmann::json all = nlohmann::json::array();
    EXPECT_TRUE(testing::pump_until([&] {
      for (auto& event : testing::seen_in_page(page)) all.push_back(event[1]);
      return all.size() >= count;
    }));
    return all;
  };

  auto refused = ask("main", std::nullopt);
  ASSERT_TRUE(testing::pump_until([&] { return refused.done(); }));
  EXPECT_EQ(refused.text(), "error: " + std::string(kOnlyStudioBorrowsSession));

  // Two requests in a row get ids n and n + 1; replies in the other order reach the right callers.
  auto first = ask("studio", "held-token");
  auto second = ask("studio", std::nullopt);
  auto requests = next_requests(2);
  ASSERT_EQ(requests.size(), 2U);
  std::uint64_t first_id = requests[0]["id"];
  std::uint64_t second_id = requests[1]["id"];
  if (requests[0]["held"].is_null()) std::swap(first_id, second_id);
  EXPECT_EQ(std::max(first_id, second_id), std::min(first_id, second_id) + 1);
  EXPECT_EQ(requests[0]["held"].is_null() ? requests[1]["held"] : requests[0]["held"], "held-token");
  ASSERT_TRUE(studio_token_reply("main", second_id, std::nullopt, std::string()).has_value());
  ASSERT_TRUE(studio_token_reply("main", first_id, "tok-1", std::nullopt).has_value());
  ASSERT_TRUE(testing::pump_until([&] { return first.done() && second.done(); }));
  EXPECT_EQ(first.text(), "tok-1");
  EXPECT_EQ(second.text(), "error: ");  // an empty error text is still an error

  // No reply within 35 seconds: the caller is told, and a late reply changes nothing.
  auto unanswered = ask("studio", std::nullopt);
  auto pending = next_requests(1);
  ASSERT_TRUE(testing::pump_until([&] { return clock->sleeper_count() > 0; }));
  clock->advance(kStudioTokenWait);
  ASSERT_TRUE(testing::pump_until([&] { return unanswered.done(); }));
  EXPECT_EQ(unanswered.text(), "error: " + std::string(kMainDidNotAnswer));
  EXPECT_TRUE(studio_token_reply("main", pending[0]["id"], "late", std::nullopt).has_value());

  // A reply with neither token nor error answers null.
  auto empty = ask("studio", std::nullopt);
  auto last = next_requests(1);
  ASSERT_TRUE(studio_token_reply("main", last[0]["id"], std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(testing::pump_until([&] { return empty.done(); }));
  EXPECT_EQ(empty.text(), "<null>");
  runtime.shutdown();
}

} // namespace
} // namespace vorn
