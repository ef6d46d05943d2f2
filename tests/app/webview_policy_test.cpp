// What the main webview may load, which of its pop-ups become windows, and
// which links reach the system browser.

#include "app/webview_policy.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "hooks_app.h"
#include "media_windows/theater_window.h"
#include "mini_browser/open_externally.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using testing::HooksApp;

class WebviewPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.wait_loaded("main"));
    for (auto label : {kTheaterViewerLabel, kStreamPipViewerLabel}) {
      if (auto viewer = h.app().window(label)) (void)viewer->destroy();
    }
    h.clear_opened();
    h.log().clear();
    // The process lets one pop-up a second reach the browser: each case
    // starts a whole second after the last one's.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Waits until the stand-in opener has recorded `count` starts.
  bool wait_opened(std::size_t count) {
    return vorn::testing::pump_until([&] { return h.opened().size() >= count; });
  }
  bool logged(std::string_view message) {
    auto records = h.log().records();
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
  }
  shell::NewWindowResponse open(const std::string& url) {
    return on_new_window(h.app(), shell::NewWindowRequest{url, *h.app().webview("main")});
  }
  HooksApp& h = HooksApp::get();
};

TEST_F(WebviewPolicyTest, MainWebviewStaysOnTheInterface) {
  struct Case {
    const char* url;
    bool allowed;
    bool to_browser;
  };
  const Case cases[] = {
      {"vorn-app://localhost/index.html", true, false},
      {"vorn-app://localhost/page.html#x", true, false},
      {"about:blank", true, false},
      {"steam://run/440", false, false},
      {"STEAM://run/440", false, false},
      {"Steam:open/games", false, false},
      {"https://example.org/article", false, true},
      {"http://example.org/", false, true},
      {"http://localhost:8080/", false, false},
      {"vorn-app://evil.example/index.html", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"javascript:alert(1)", false, false},
  };
  std::size_t expected_opens = 0;
  for (const auto& c : cases) {
    h.log().clear();
    // One link a second reaches the browser.
    if (c.to_browser && expected_opens > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(on_navigation(h.app(), c.url), c.allowed) << c.url;
    const bool steam = std::string_view(c.url).starts_with("steam") ||
                       std::string_view(c.url).starts_with("STEAM") || std::string_view(c.url).starts_with("Steam");
    EXPECT_EQ(logged("refused a steam:// navigation in the main window"), steam) << c.url;
    if (c.to_browser) ++expected_opens;
  }
  ASSERT_TRUE(wait_opened(expected_opens));
  EXPECT_EQ(h.opened(), (std::vector<std::string>{"https://example.org/article", "http://example.org/"}));
}

TEST_F(WebviewPolicyTest, SteamLinkFollowedInThePageIsRefused) {
  ASSERT_TRUE(h.run_script("main", "location.href = 'sTeAm://run/440'; return true;"));
  vorn::testing::pump_until([&] { return logged("refused a steam:// navigation in the main window"); });
  EXPECT_TRUE(logged("refused a steam:// navigation in the main window"));
  EXPECT_EQ(h.app().webview("main")->url(), "vorn-app://localhost/page.html");
}

TEST_F(WebviewPolicyTest, FramesKeepTheirContentWhileAFollowedLinkGoesToTheBrowser) {
  // An embed's frame loads an outside page as its content; the same address as
  // a link the user follows in the main page goes to the browser instead.
  ASSERT_TRUE(h.run_script("main",
                           "const f = document.createElement('iframe');"
                           "f.src = 'https://example.org/embed'; document.body.appendChild(f);"
                           "const a = document.createElement('a'); a.href = 'https://example.org/clicked';"
                           "document.body.appendChild(a); a.click(); return true;"));
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(h.opened(), std::vector<std::string>{"https://example.org/clicked"});
  EXPECT_EQ(h.app().webview("main")->url(), "vorn-app://localhost/page.html");
  EXPECT_FALSE(on_navigation(h.app(), "steam://run/1", false));
  EXPECT_TRUE(on_navigation(h.app(), "https://example.org/embed", false));
}

TEST_F(WebviewPolicyTest, OnlyOrdinaryWebAddressesLeaveForTheBrowser) {
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://example.org/", true},
      {"HTTP://Example.org/x?y=1", true},
      {"https://localhost/", false},
      {"https://app.localhost/", false},
      {"http://127.0.0.1:9000/", false},
      {"http://[::1]/", false},
      {"https://exa mple.org/", false},
      {"https://example.org/\n--help", false},
      {"ftp://example.org/", false},
      {"vorn-app://localhost/index.html", false},
      {"https:///nohost", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_external_web_url(c.url), c.external) << c.url;
  EXPECT_FALSE(should_open_externally(h.app(), "https://localhost/"));
  EXPECT_TRUE(should_open_externally(h.app(), "https://example.org/a"));
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(h.opened(), std::vector<std::string>{"https://example.org/a"});
}

TEST_F(WebviewPolicyTest, AppleSignInHostsOverHttpsOnly) {
  struct Case {
    const char* url;
    bool apple;
  };
  const Case cases[] = {
      {"https://apple.com/", true},
      {"https://idmsa.apple.com/appleauth", true},
      {"https://AUTHORIZE.MUSIC.APPLE.COM/woa", true},
      {"https://www.icloud.com/", true},
      {"https://p1.apple-cloudkit.com/", true},
      {"https://is1.cdn-apple.com/", true},
      {"https://icloud.com/", false},
      {"https://cdn-apple.com/", false},
      {"http://idmsa.apple.com/", false},
      {"https://evilapple.com/", false},
      {"https://apple.com.evil.example/", false},
      {"https://user@evil.example/apple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_apple_auth_url(c.url), c.apple) << c.url;

  EXPECT_EQ(open("https://idmsa.apple.com/appleauth").kind, shell::NewWindowResponse::Kind::allow);
  EXPECT_TRUE(logged("allowing Apple Music / Apple ID auth popup"));
  // Not https: an ordinary link, denied and offered to the browser.
  EXPECT_EQ(open("http://idmsa.apple.com/appleauth").kind, shell::NewWindowResponse::Kind::deny);
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(h.opened(), std::vector<std::string>{"http://idmsa.apple.com/appleauth"});
}

TEST_F(WebviewPolicyTest, OrdinaryPopupGoesToTheBrowserAndLocalOneIsDeniedWithARecord) {
  EXPECT_EQ(open("https://example.org/page").kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_FALSE(logged("denying window.open"));
  // A second pop-up within the second is not opened.
  EXPECT_EQ(open("https://example.org/again").kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_TRUE(logged("denying window.open"));
  h.log().clear();
  EXPECT_EQ(open("http://localhost:1234/").kind, shell::NewWindowResponse::Kind::deny);
  EXPECT_TRUE(logged("denying window.open"));
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(h.opened(), std::vector<std::string>{"https://example.org/page"});
}

TEST_F(WebviewPolicyTest, OwnTheaterPageFromARealPageOpensTheViewerOnce) {
  ASSERT_TRUE(h.run_script("main", R"JS(
    window.first = window.open('/theater-popout.html', '_blank');
    window.misspelt = window.open('/theater-popout.htm', '_blank');
    window.slashed = window.open('https://example.org/theater-popout.html/', '_blank');
    window.foreign = window.open('https://example.org/theater-popout.html', '_blank');
    return true;)JS"));
  ASSERT_TRUE(vorn::testing::pump_until([&] { return h.app().window(kTheaterViewerLabel).has_value(); }));
  EXPECT_TRUE(vorn::testing::pump_until([&] {
    auto viewer = h.app().webview(kTheaterViewerLabel);
    return viewer && viewer->url() == "vorn-app://localhost/theater-popout.html";
  }));
  // The near misses are ordinary links: no window; the web one reaches the browser.
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(h.opened(), std::vector<std::string>{"https://example.org/theater-popout.html/"});
  EXPECT_FALSE(h.app().window(kStreamPipViewerLabel));
  EXPECT_TRUE(logged("denying window.open"));  // the misspelt page of our own origin
  EXPECT_TRUE(logged(kTheaterRefusedNotOwnPage));

  // A second viewer while one is open is refused.
  h.log().clear();
  EXPECT_EQ(open("vorn-app://localhost/stream-pip.html").kind, shell::NewWindowResponse::Kind::deny);
  auto records = h.log().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message == kTheaterRefused && !r.fields.empty() && r.fields[0].value == kTheaterRefusedAlreadyOpen;
  }));
  EXPECT_FALSE(h.app().window(kStreamPipViewerLabel));
}

TEST(ViewerLabel, ExactPathsOfTheMainWindowsOriginOnly) {
  const std::string own = "vorn-app://localhost/index.html";
  EXPECT_EQ(viewer_label_for("vorn-app://localhost/theater-popout.html", own), kTheaterViewerLabel);
  EXPECT_EQ(viewer_label_for("vorn-app://localhost/stream-pip.html?x=1#y", own), kStreamPipViewerLabel);
  for (const char* url : {"vorn-app://localhost/theater-popout.htm", "vorn-app://localhost/theater-popout.html/",
                          "vorn-app://localhost:8/stream-pip.html", "https://localhost/stream-pip.html",
                          "vorn-app://other/stream-pip.html", "vorn-app://localhost/a/stream-pip.html",
                          "vorn-app://user@localhost/theater-popout.html", "vorn-app://:pw@localhost/theater-popout.html"}) {
    EXPECT_EQ(viewer_label_for(url, own), std::nullopt) << url;
  }
  // The origin is the main window's, whatever it is: a development server's
  // page, its default port written out or not.
  const std::string served = "http://127.0.0.1:1420/index.html";
  EXPECT_EQ(viewer_label_for("http://127.0.0.1:1420/theater-popout.html", served), kTheaterViewerLabel);
  EXPECT_EQ(viewer_label_for("vorn-app://localhost/theater-popout.html", served), std::nullopt);
  EXPECT_EQ(viewer_label_for("http://127.0.0.1:1421/theater-popout.html", served), std::nullopt);
  EXPECT_EQ(viewer_label_for("http://example.org:80/theater-popout.html", "http://example.org/"),
            kTheaterViewerLabel);
  EXPECT_EQ(viewer_label_for("vorn-app://localhost/theater-popout.html", ""), std::nullopt);
}

} // namespace
} // namespace vorn
