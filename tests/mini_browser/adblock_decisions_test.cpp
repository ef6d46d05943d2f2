// The navigation blocking decision: same-site and paused navigations pass, the
// decision cache holds 1500 entries and is emptied on pause and install.
#include <gtest/gtest.h>

#include "mini_browser/adblock_decisions.h"

using namespace vorn::mini_browser;
namespace cb = vorn::content_blocking;

TEST(AdblockDecisions, SiteKeys) {
  EXPECT_EQ(site_key("https://WWW.Example.com:8443/a?b"), "example.com");
  EXPECT_EQ(site_key("https://m.example.com/"), "m.example.com");
  EXPECT_EQ(site_key("https://b\xC3\xBC" "cher.example/"), "xn--bcher-kva.example");
  EXPECT_EQ(site_key("http://[::1]/"), "[::1]");
  EXPECT_EQ(site_key("about:blank"), std::nullopt);
  EXPECT_EQ(site_key(""), std::nullopt);
  EXPECT_TRUE(same_site("https://example.com/", "https://a.b.example.com/x"));
  EXPECT_TRUE(same_site("https://a.example.com/", "https://www.example.com/"));
  EXPECT_FALSE(same_site("https://a.example.com/", "https://b.example.com/"));
  EXPECT_FALSE(same_site("about:blank", "about:blank"));
}

TEST(AdblockDecisions, SameSitePausedAndCache) {
  AdblockState state;
  EXPECT_FALSE(state.should_block("https://ads.example/x", "https://news.test/", "document", true));
  EXPECT_EQ(state.decision_count(), 0u);  // no engine: nothing cached
  state.install_engine(std::make_shared<cb::Engine>(cb::Engine::from_lists({"||ads.example^\n||news.test/ad^\n"})));

  // Same site (or below it, or up to the parent) is never blocked.
  EXPECT_FALSE(state.should_block("https://news.test/ad/1", "https://www.news.test/", "document", true));
  EXPECT_FALSE(state.should_block("https://sub.ads.example/", "https://ads.example/", "document", true));
  EXPECT_TRUE(state.should_block("https://ads.example/x?utm_source=a", "https://news.test/", "document", true));

  ASSERT_EQ(state.toggle_paused("https://news.test/page"), true);
  EXPECT_FALSE(state.should_block("https://ads.example/x", "https://news.test/", "document", true));
  ASSERT_EQ(state.toggle_paused("https://news.test/page"), false);
  EXPECT_TRUE(state.should_block("https://ads.example/x", "https://news.test/", "document", true));
  EXPECT_EQ(state.toggle_paused("about:blank"), std::nullopt);

  // 1500 entries at most, oldest out first; a repeated key keeps its place.
  state.clear_decisions();
  for (int i = 0; i < 1500; ++i)
    (void)state.should_block("https://site" + std::to_string(i) + ".test/", "https://src.test/", "document", true);
  EXPECT_EQ(state.decision_count(), 1500u);
  (void)state.should_block("https://site0.test/", "https://src.test/", "document", true);
  EXPECT_EQ(state.decision_count(), 1500u);
  (void)state.should_block("https://site1500.test/", "https://src.test/", "document", true);
  EXPECT_EQ(state.decision_count(), 1500u);

  state.install_engine(nullptr);
  EXPECT_EQ(state.decision_count(), 0u);
  EXPECT_FALSE(state.should_block("https://ads.example/x", "https://news.test/", "document", true));
}

// Whatever the addresses' lengths, the cache keeps at most 1500 entries and
// kAdblockDecisionKeyBytes of keys: at the budget, at ten times it in long
// addresses, and with one address longer than the whole budget; the
// decisions stay right all the while.
TEST(AdblockDecisions, CacheBytesAreBoundedForLongAddresses) {
  AdblockState state;
  state.install_engine(std::make_shared<cb::Engine>(cb::Engine::from_lists({"||ads.example^\n"})));
  const std::string padding(64 * 1024, 'p');
  const std::size_t rounds = 10 * kAdblockDecisionKeyBytes / padding.size();
  for (std::size_t i = 0; i < rounds; ++i) {
    const std::string host = i % 2 ? "ads.example" : "site.test";
    const std::string url = "https://" + host + "/" + std::to_string(i) + "?" + padding;
    ASSERT_EQ(state.should_block(url, "https://src.test/", "document", true), i % 2 == 1) << i;
    ASSERT_LE(state.decision_bytes(), kAdblockDecisionKeyBytes) << i;
  }
  EXPECT_GT(state.decision_bytes(), kAdblockDecisionKeyBytes - 2 * padding.size());
  const std::string huge = "https://ads.example/?" + std::string(kAdblockDecisionKeyBytes, 'h');
  EXPECT_TRUE(state.should_block(huge, "https://src.test/", "document", true));
  EXPECT_LE(state.decision_bytes(), kAdblockDecisionKeyBytes);
  // Short keys still fill all 1500 places.
  state.clear_decisions();
  EXPECT_EQ(state.decision_bytes(), 0u);
  for (int i = 0; i < 3000; ++i)
    (void)state.should_block("https://site" + std::to_string(i) + ".test/", "https://src.test/", "document", true);
  EXPECT_EQ(state.decision_count(), kAdblockDecisionCapacity);
}
