// Address-field resolution, the navigation filter and tracking-key removal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mini_browser/url_rules.h"

using namespace vorn::mini_browser;

namespace {
std::string resolve(std::string_view typed) {
  const auto r = mini_browser_resolve_url(typed);
  return r ? r.value() : "ERR " + r.error();
}
} // namespace

TEST(UrlRules, ResolveTable) {
  const std::string long_text(4097, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "ERR Enter a URL or search term"},
      {"   \t", "ERR Enter a URL or search term"},
      {"\xE2\x80\x83", "ERR Enter a URL or search term"},
      {"JavaScript:alert(1)", "ERR That URL scheme is not allowed"},
      {"data:text/html,x", "ERR That URL scheme is not allowed"},
      {"file:///etc/passwd", "ERR That URL scheme is not allowed"},
      {"blob:https://example.com/x", "ERR That URL scheme is not allowed"},
      {"example.com/a?utm_source=n&id=4", "https://example.com/a?id=4"},
      {"http://example.com", "https://example.com/"},
      {"HTTPS://example.com", "https://example.com/"},
      {"http://localhost:3000/x", "http://localhost:3000/x"},
      {"localhost:5173/app", "http://localhost:5173/app"},
      {"10.0.0.1", "http://10.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://intranet/", "ERR URL host is not allowed"},
      {"http://exa mple.com", "ERR invalid host"},
      {"hello", "https://duckduckgo.com/?q=hello"},
      {"hello example.com", "https://duckduckgo.com/?q=hello+example.com"},
      {"intranet", "https://duckduckgo.com/?q=intranet"},
      {"1+1 sums", "https://duckduckgo.com/?q=1%2B1+sums"},
      {"yt", "https://www.youtube.com/"},
      {"YT", "https://www.youtube.com/"},
      {"gh", "https://github.com/"},
      {"tw", "https://x.com/"},
      {"x", "https://x.com/"},
      {"yt cat videos", "https://www.youtube.com/results?search_query=cat+videos"},
      {"gh owner/repo", "https://github.com/owner/repo"},
      {"gh /owner/repo/", "https://github.com/owner/repo/"},
      {"gh parser", "https://github.com/search?q=parser&type=repositories"},
      {"gh owner repo", "https://github.com/search?q=owner+repo&type=repositories"},
      {"r/cats", "https://www.reddit.com/r/cats"},
      {"r/cats/", "https://www.reddit.com/r/cats"},
      {"r/cats/top", "https://duckduckgo.com/?q=r%2Fcats%2Ftop"},
      {"d caf\xC3\xA9 au lait", "https://duckduckgo.com/?q=caf%C3%A9+au+lait"},
      {"g what is c++", "https://www.google.com/search?q=what+is+c%2B%2B"},
      {"tw news now", "https://x.com/search?q=news+now&src=typed_query&f=live"},
      {"yt ", "https://www.youtube.com/"},
      {long_text, "https://duckduckgo.com/?q=" + long_text},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(resolve(typed), expected) << "typed: " << typed;
}

TEST(UrlRules, HostTests) {
  for (const char* local : {"localhost", "app.localhost", "127.0.0.1", "10.1.2.3", "169.254.0.9", "172.16.0.1",
                            "172.31.255.255", "192.168.1.1", "::1", "[::1]", " LOCALHOST "})
    EXPECT_TRUE(is_local_host(local)) << local;
  for (const char* remote : {"", "172.32.0.1", "8.8.8.8", "example.com", "::2", "localhost.example", "127.1"})
    EXPECT_FALSE(is_local_host(remote)) << remote;
  for (const char* ok : {"example.com", "a.b.c", "[2001:db8::1]", "1.2.3.4", "localhost", "x.localhost"})
    EXPECT_TRUE(is_allowed_host(ok)) << ok;
  for (const char* bad : {"", "intranet", "javascript", ".example.com", "example.com.", "https"})
    EXPECT_FALSE(is_allowed_host(bad)) << bad;
}

TEST(UrlRules, NavigationFilter) {
  EXPECT_EQ(clean_navigation_url("about:blank"), "about:blank");
  EXPECT_EQ(clean_navigation_url("mailto:a@example.com"), std::nullopt);
  EXPECT_EQ(clean_navigation_url("https://intranet/x"), std::nullopt);
  EXPECT_EQ(clean_navigation_url("javascript:alert(1)"), std::nullopt);
  EXPECT_EQ(clean_navigation_url("http://example.com/p?gclid=1"), "https://example.com/p");
  EXPECT_EQ(clean_navigation_url("http://127.0.0.1:8080/?fbclid=2&a=b#f"), "http://127.0.0.1:8080/?a=b#f");
}

TEST(UrlRules, TrackingKeysAgreeWithNode) {
  const std::vector<std::string> inputs = {
      "https://example.com/a?utm_source=n&id=4",
      "https://example.com/a?utm_source=n&fbclid=x",
      "https://example.com/a?utm_source=n#frag",
      "https://example.com/a?id=%7e&Z=1&a=b+c",
      "https://example.com/a?utm%5Fsource=n&x=%20y",
      "https://example.com/a?UTM_SOURCE=n",
      "https://example.com/a?&&gclid=1&&k=v&",
      "https://example.com/a?_ga=1&q=caf%C3%A9&_gl=2",
      "https://example.com/a?x=a%2Bb&mc_eid=1&y=%",
      "https://example.com/?msclkid=a&twclid=b&igshid=c&utm_term=d&utm_medium=e&utm_campaign=f&utm_content=g",
      "not a url ?utm_source=1",
      "https://example.com/no-query",
  };
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-track-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.json") << nlohmann::json(inputs).dump();
  const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/mini_browser/url_rules_oracle.js";
  std::string out;
  if (FILE* pipe = popen(("node " + script + " " + (dir / "in.json").string()).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  const auto expected = nlohmann::json::parse(out);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(strip_tracking_params(inputs[i]), expected[i].get<std::string>()) << inputs[i];
}
