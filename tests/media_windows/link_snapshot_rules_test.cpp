#include <gtest/gtest.h>

#include <string>

#include "media_windows/link_snapshot.h"

namespace vorn {
namespace {

core::whatwg::Url url_of(const std::string& text) {
  auto parsed = core::whatwg::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : core::whatwg::Url{};
}

TEST(LinkSnapshotSiteTest, Classification) {
  using S = LinkSnapshotSite;
  const std::pair<std::string, std::optional<S>> cases[] = {
      {"https://archiveofourown.org/works/123", S::Archive},
      {"https://archiveofourown.org:443/works/123", S::Archive},
      {"https://ARCHIVEOFOUROWN.org/series/9", S::Archive},
      {"https://archiveofourown.org/collections/x", S::Archive},
      {"https://archiveofourown.org/works", std::nullopt},
      {"https://archiveofourown.org/Works/123", std::nullopt},
      {"https://archiveofourown.org/users/x", std::nullopt},
      {"https://archiveofourown.org/", std::nullopt},
      {"http://archiveofourown.org/works/123", std::nullopt},
      {"https://archiveofourown.org:8443/works/123", std::nullopt},
      {"https://fanlore.org/w/api.php?action=parse", S::Wiki},
      {"https://fanlore.org/w/api.php/", std::nullopt},
      {"https://fanlore.org/wiki/Page", std::nullopt},
      {"https://ko-fi.com/", std::nullopt},
      {"https://ko-fi.com/anyone", S::Tips},
      {"https://www.ko-fi.com/anyone", S::Tips},
      {"https://sub.archiveofourown.org/works/1", std::nullopt},
      {"https://127.0.0.1/works/1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(link_snapshot_site(url_of(text)), want) << text;
}

TEST(LinkSnapshotSiteTest, UserAgentAndTimeLimit) {
  const std::string fallback(kLinkSnapshotDefaultUserAgent);
  EXPECT_EQ(choose_link_snapshot_user_agent(std::nullopt), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent(""), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent("   "), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent(std::string(513, 'a')), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(choose_link_snapshot_user_agent("a\tb"), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent("caf\xC3\xA9"), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent("a\x7F"), fallback);
  EXPECT_EQ(choose_link_snapshot_user_agent("  Bot/1 (x)  "), "Bot/1 (x)");
  EXPECT_EQ(clamp_link_snapshot_timeout(0).count(), 1000);
  EXPECT_EQ(clamp_link_snapshot_timeout(1000).count(), 1000);
  EXPECT_EQ(clamp_link_snapshot_timeout(60000).count(), 15000);
}

TEST(LinkSnapshotSiteTest, WritesKeysInOrder) {
  const auto text = write_link_snapshot(LinkSnapshot{404, "https://x/", "a\"b"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value(), R"({"status":404,"final_url":"https://x/","body":"a\"b"})");
}

// Feeds `page` in pieces cut at `cuts` and answers the kept buffer and whether it was cut.
std::pair<std::string, bool> run_cut(const std::string& page, std::vector<std::size_t> cuts) {
  ArchivePageCut cut;
  std::string buffer;
  std::size_t from = 0;
  cuts.push_back(page.size());
  for (const std::size_t to : cuts) {
    buffer.append(page, from, to - from);
    from = to;
    if (cut.after_append(buffer)) return {buffer, true};
  }
  return {buffer, false};
}

TEST(ArchivePageCutTest, MarkersFoundAcrossEverySplit) {
  const std::string before = "<head/><dl class=\"work meta group\">m</dl>";
  const std::string page = before + "<div id=\"chapters\">text";
  for (std::size_t a = 1; a < page.size(); ++a) {
    for (std::size_t b = a; b < page.size(); b += 7) {
      const auto [kept, cut] = run_cut(page, {a, b});
      ASSERT_TRUE(cut) << a << "," << b;
      ASSERT_EQ(kept, before) << a << "," << b;
    }
  }
}

TEST(ArchivePageCutTest, ChaptersBeforeMetadataOnlyWithinOverlap) {
  // Far before the metadata marker, in an earlier piece: ignored, the page stays whole.
  const std::string early = "<div id=\"chapters\">" + std::string(100, 'x');
  const std::string page = early + "class=\"work meta group\" rest";
  const auto [kept, cut] = run_cut(page, {early.size()});
  EXPECT_FALSE(cut);
  EXPECT_EQ(kept, page);
  // In the same piece as the metadata marker: found.
  const auto [kept_same, cut_same] = run_cut(page, {});
  EXPECT_TRUE(cut_same);
  EXPECT_EQ(kept_same, "");
  // No metadata at all: never cut.
  EXPECT_FALSE(run_cut("<div id=\"chapters\">", {}).second);
}

TEST(LinkSnapshotReportTest, Parsing) {
  const std::string base = "https://vorn-link-snapshot.invalid/r?u=https%3A%2F%2Farchiveofourown.org%2Fworks%2F1&h=";
  struct Case {
    std::string query;
    std::optional<std::uint16_t> status;  // none: dropped
  };
  const Case cases[] = {
      {"x&s=404", 404}, {"x&s=abc", 200}, {"x&s=99", 200}, {"x&s=600", 200},
      {"x", 200},       {"x&s=%2B201", 201}, {"x&s=70000", 200},
  };
  for (const auto& c : cases) {
    const auto got = parse_link_snapshot_report(url_of(base + c.query));
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got.value().status, *c.status) << c.query;
    EXPECT_EQ(got.value().body, "x");
    EXPECT_EQ(got.value().final_url, "https://archiveofourown.org/works/1");
  }
  EXPECT_FALSE(parse_link_snapshot_report(url_of("https://vorn-link-snapshot.invalid/?h=x")));
  EXPECT_FALSE(parse_link_snapshot_report(url_of("https://vorn-link-snapshot.invalid/?u=https://fanlore.org/")));
  // A page that wandered off the allowed sites is not reported.
  EXPECT_FALSE(parse_link_snapshot_report(url_of("https://vorn-link-snapshot.invalid/?u=https://evil.test/&h=x")));
  EXPECT_FALSE(parse_link_snapshot_report(url_of("https://vorn-link-snapshot.invalid/?u=http://fanlore.org/&h=x")));
  // Later values replace earlier ones; "+" decodes as a space.
  const auto last = parse_link_snapshot_report(url_of(
      "https://vorn-link-snapshot.invalid/?h=a&u=https://fanlore.org/w/api.php&h=b+c&other=1"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last.value().body, "b c");

  const std::string head_exact(kLinkSnapshotReportHeadCap, 'h');
  EXPECT_TRUE(parse_link_snapshot_report(url_of(base + head_exact)));
  EXPECT_FALSE(parse_link_snapshot_report(url_of(base + head_exact + "h")));
}

TEST(LinkSnapshotReportTest, NavigationFilterDeliversFirstValidReportOnly) {
  LinkSnapshotSlot slot;
  auto waiting = slot.arm();
  EXPECT_TRUE(on_link_snapshot_navigation(slot, "about:blank"));
  EXPECT_TRUE(on_link_snapshot_navigation(slot, "https://archiveofourown.org/works/1"));
  EXPECT_TRUE(on_link_snapshot_navigation(slot, "https://fanlore.org/wiki/Other"));
  // Anywhere else the hidden page may not go.
  for (const char* off : {"https://evil.test/", "http://archiveofourown.org/works/1", "http://127.0.0.1:8080/",
                          "file:///etc/passwd", "data:text/html,x", "javascript:alert(1)", "about:srcdoc"}) {
    EXPECT_FALSE(on_link_snapshot_navigation(slot, off)) << off;
  }
  // A malformed report is cancelled and swallowed.
  EXPECT_FALSE(on_link_snapshot_navigation(slot, "https://vorn-link-snapshot.invalid/?h=x"));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(on_link_snapshot_navigation(
      slot, "https://vorn-link-snapshot.invalid/?s=203&u=https://fanlore.org/w/api.php&h=first"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (LinkSnapshot{203, "https://fanlore.org/w/api.php", "first"}));
  // The second report is cancelled and dropped.
  EXPECT_FALSE(on_link_snapshot_navigation(
      slot, "https://vorn-link-snapshot.invalid/?u=https://fanlore.org/w/api.php&h=second"));
  EXPECT_FALSE(slot.deliver(LinkSnapshot{}));
}

} // namespace
} // namespace vorn
