// The engine's rule semantics on small lists, its cache form and the selector
// check that keeps list text from breaking out of the injected style.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "draft.h"
#include "text.h"
#include "vorn/content_blocking/engine.h"

namespace cb = vorn::content_blocking;
using cb::RequestType;

namespace {
bool blocked(const cb::Engine& e, const char* url, const char* source, RequestType type) {
  const auto d = e.check(url, source, type);
  return d && d->matched;
}
} // namespace

TEST(ContentBlocking, NetworkRuleSemantics) {
  const std::string list = R"(! comment
[Adblock Plus 2.0]
||ads.example^
|https://start.example/banner
/end-anchored.js|
/track/*/pixel^
-ad-unit.
/^https?://re\.example/[0-9]+/ad/
||third.example^$third-party
||first.example^$first-party
||typed.example^$image,script
||nodoc.example^$~document
||dom.example^$domain=news.example|~sports.news.example
||bad.example^
||bad.example^$badfilter
||imp.example^$important
@@||imp.example^
||exc.example^
@@||exc.example/ok/
||case.example/Path$match-case
0.0.0.0 hosts.example
127.0.0.1 localhost
||unsupported.example^$csp=script-src 'none'
||broken.example^$domain=
$$$
||redirect.example/ad.js$redirect=noop.js
)";
  const auto e = cb::Engine::from_lists({list});
  struct Case {
    const char* url;
    const char* source;
    RequestType type;
    bool block;
  };
  const Case cases[] = {
      {"https://ads.example/x.js", "https://site.test/", RequestType::script, true},
      {"https://sub.ads.example/x", "https://site.test/", RequestType::image, true},
      {"https://notads.example/x", "https://site.test/", RequestType::image, false},
      {"https://ads.example.org/x", "https://site.test/", RequestType::image, false},
      {"https://ads.example/", "", RequestType::document, true},
      {"https://start.example/banner.png", "https://site.test/", RequestType::image, true},
      {"https://x.test/?u=https://start.example/banner", "https://site.test/", RequestType::image, false},
      {"https://x.test/a/end-anchored.js", "https://site.test/", RequestType::script, true},
      {"https://x.test/a/end-anchored.js?v=1", "https://site.test/", RequestType::script, false},
      {"https://x.test/track/a/b/pixel?x", "https://site.test/", RequestType::image, true},
      {"https://x.test/track/a/b/pixels", "https://site.test/", RequestType::image, false},
      {"https://x.test/top-ad-unit.js", "https://site.test/", RequestType::script, true},
      {"https://re.example/123/ad/x", "https://site.test/", RequestType::script, true},
      {"https://re.example/abc/ad/x", "https://site.test/", RequestType::script, false},
      {"https://third.example/a", "https://site.test/", RequestType::script, true},
      {"https://third.example/a", "https://www.third.example/", RequestType::script, false},
      {"https://first.example/a", "https://site.test/", RequestType::script, false},
      {"https://cdn.first.example/a", "https://first.example/", RequestType::script, true},
      {"https://typed.example/a", "https://site.test/", RequestType::image, true},
      {"https://typed.example/a", "https://site.test/", RequestType::stylesheet, false},
      {"https://nodoc.example/", "", RequestType::document, false},
      {"https://nodoc.example/a", "https://site.test/", RequestType::font, true},
      {"https://dom.example/a", "https://www.news.example/", RequestType::script, true},
      {"https://dom.example/a", "https://sports.news.example/", RequestType::script, false},
      {"https://dom.example/a", "https://other.example/", RequestType::script, false},
      {"https://bad.example/a", "https://site.test/", RequestType::script, false},
      {"https://imp.example/a", "https://site.test/", RequestType::script, true},
      {"https://exc.example/ads", "https://site.test/", RequestType::script, true},
      {"https://exc.example/ok/x", "https://site.test/", RequestType::script, false},
      {"https://case.example/Path", "https://site.test/", RequestType::script, true},
      {"https://case.example/path", "https://site.test/", RequestType::script, false},
      {"https://hosts.example/x", "https://site.test/", RequestType::script, true},
      {"http://localhost/x", "https://site.test/", RequestType::script, false},
      {"https://unsupported.example/", "https://site.test/", RequestType::script, false},
      {"https://broken.example/", "https://site.test/", RequestType::script, false},
      {"https://redirect.example/ad.js", "https://site.test/", RequestType::script, true},
      {"HTTPS://ADS.EXAMPLE/X", "https://site.test/", RequestType::script, true},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(e, c.url, c.source, c.type), c.block) << c.url << " from " << c.source;
  EXPECT_GE(e.stats().ignored_lines, 3u);  // csp, empty domain=, "$$$"
  // No request can be formed from these: the caller allows them.
  for (const char* url : {"javascript:alert(1)", "data:text/html,x", "", "https://", "about:blank"})
    EXPECT_FALSE(e.check(url, "https://site.test/", RequestType::document).has_value()) << url;
}

// A top-level document is first-party to itself and its own domain= context,
// whichever page it was left from; the same address as a sub-resource or a
// frame keeps the party and context of the page that asks for it.
TEST(ContentBlocking, TopLevelDocumentIsItsOwnContext) {
  const std::string list = R"(||vendor.example^$third-party
||nzz.example^
@@||nzz.example^$~third-party
||self.example/promo^$domain=self.example
||elsewhere.example^$domain=site.test
||onlyfirst.example^$1p,document
||landing.example^$document,domain=site.test
||promo.example^$domain=~promo.example
)";
  const auto e = cb::Engine::from_lists({list});
  struct Case {
    const char* url;
    const char* source;
    RequestType type;
    bool block;
  };
  const Case cases[] = {
      {"https://vendor.example/", "https://site.test/", RequestType::document, false},
      {"https://www.vendor.example/pricing", "https://site.test/", RequestType::document, false},
      {"https://vendor.example/sdk.js", "https://site.test/", RequestType::script, true},
      {"https://vendor.example/", "https://site.test/", RequestType::subdocument, true},
      {"https://ens.nzz.example/", "https://site.test/", RequestType::document, false},
      {"https://ens.nzz.example/a.js", "https://site.test/", RequestType::script, true},
      {"https://self.example/promo", "https://site.test/", RequestType::document, true},
      {"https://self.example/promo", "https://site.test/", RequestType::image, false},
      {"https://elsewhere.example/", "https://site.test/", RequestType::document, false},
      {"https://elsewhere.example/a.js", "https://site.test/", RequestType::script, true},
      {"https://onlyfirst.example/", "https://site.test/", RequestType::document, true},
      {"https://onlyfirst.example/", "", RequestType::document, true},
      // domain= on a navigation names the page being opened, never the page
      // the link was on: the source's site neither admits nor excludes.
      {"https://www.self.example/promo", "https://site.test/", RequestType::document, true},
      {"https://landing.example/", "https://site.test/", RequestType::document, false},
      {"https://promo.example/", "https://site.test/", RequestType::document, false},
      {"https://promo.example/a.js", "https://site.test/", RequestType::script, true},
      {"https://promo.example/", "https://promo.example/", RequestType::subdocument, false},
      {"https://promo.example/", "https://site.test/", RequestType::subdocument, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocked(e, c.url, c.source, c.type), c.block) << c.url << " from " << c.source << " as "
                                                           << static_cast<int>(c.type);
}

// The list syntax's directives: "!#if" blocks with this browser's conditions
// (a WebKit browser: env_safari only), nesting and "!#else"; "!#include" of a
// relative name only, nested at most three deep; lines ending in CR alone.
TEST(ContentBlocking, ListDirectives) {
  const std::string list = "||always.example^\n"
                           "!#if env_firefox\n||firefox.example^\nexample.com##.firefox\n"
                           "!#else\n||notfirefox.example^\n!#endif\n"
                           "!#if env_safari && !env_mobile\n||safari.example^\n"
                           "!#if cap_html_filtering\n||html.example^\n!#else\n||nohtml.example^\n!#endif\n"
                           "!#else\n||notsafari.example^\n!#endif\n"
                           "!#if (env_chromium || env_safari) && !(ext_ubol)\n||grouped.example^\n!#endif\n"
                           "!#if env_safari &&\n||malformed.example^\n!#endif\n"
                           "!#if false\n! a comment is not a rule\n||false.example^\n!#include inner.txt\n!#endif\n"
                           "!#include inner.txt\n!#include ../up.txt\n!#include /root.txt\n!#include https://x.example/y.txt\n"
                           "!#include loop.txt\n"
                           "||after.example^\n";
  std::vector<std::string> asked;
  const auto e = cb::Engine::from_lists({list}, [&](std::size_t k, std::string_view name) -> std::optional<std::string> {
    EXPECT_EQ(k, 0u);
    asked.emplace_back(name);
    if (name == "inner.txt") return "||inner.example^\n!#if env_mobile\n";  // an unclosed block ends with its text
    if (name == "loop.txt") return "||loop.example^\n!#include loop.txt\n!#include deep1.txt\n";
    if (name == "deep1.txt") return "||deep1.example^\n!#include deep2.txt\n";
    if (name == "deep2.txt") return "||deep2.example^\n!#include deep3.txt\n";
    return std::nullopt;
  });
  const std::pair<const char*, bool> hosts[] = {
      {"always", true},      {"firefox", false}, {"notfirefox", true}, {"safari", true},   {"html", false},
      {"nohtml", true},      {"notsafari", false}, {"grouped", true},  {"malformed", false}, {"false", false},
      {"inner", true},       {"loop", true},     {"after", true},   {"deep2", true},
  };
  for (const auto& [host, block] : hosts) {
    const std::string url = std::string("https://") + host + ".example/a.js";
    EXPECT_EQ(blocked(e, url.c_str(), "https://site.test/", RequestType::script), block) << host;
  }
  EXPECT_TRUE(e.cosmetic("https://example.com/").hide_selectors.empty());
  // Only the names below the list were asked for, and the include in a false
  // block was not; the self-including list is read once, and the chain below
  // it stops at the depth bound.
  EXPECT_EQ(asked, (std::vector<std::string>{"inner.txt", "loop.txt", "deep1.txt", "deep2.txt"}));
  const auto& report = e.stats().lists.at(0);
  // firefox (2 rules), html, notsafari, malformed, false.
  EXPECT_EQ(report.left_out_by_condition, 6u);
  // ../up.txt, /root.txt, the address, loop.txt again, and deep3.txt past the bound.
  EXPECT_EQ(report.includes_skipped, 5u);
  EXPECT_EQ(report.first_include_skipped, "../up.txt");

  // Lines ending in CR alone, or CR LF, are lines.
  const auto cr = cb::Engine::from_lists({"||one.example^\r||two.example^\r\n||three.example^\r"
                                          "!#if env_mobile\r||mobile.example^\r!#endif\r||four.example^"});
  for (const char* host : {"one", "two", "three", "four"}) {
    const std::string url = std::string("https://") + host + ".example/";
    EXPECT_TRUE(blocked(cr, url.c_str(), "https://site.test/", RequestType::image)) << host;
  }
  EXPECT_FALSE(blocked(cr, "https://mobile.example/", "https://site.test/", RequestType::image));
  EXPECT_EQ(cr.stats().network_rules, 4u);
  EXPECT_EQ(cr.stats().lists.at(0).left_out_by_condition, 1u);

  // A list the size of the largest download, its lines ended by CR alone,
  // is split in one pass: a scan for LF to the list's end a line would not
  // end within the test's time. Its rule is still found past the comments.
  std::string big;
  big.reserve(32u << 20);
  while (big.size() < (32u << 20)) big += "! comment\r";
  big += "||past.example^";
  const auto large = cb::Engine::from_lists({big});
  EXPECT_EQ(large.stats().network_rules, 1u);
  EXPECT_TRUE(blocked(large, "https://past.example/", "https://site.test/", RequestType::image));
}

// Whoever builds the engine, a list's includes are bounded: at most
// kMaxIncludesPerList names asked for one list (its parts' included), each
// once, however many it names or repeats; each list has its own budget.
TEST(ContentBlocking, IncludesAskedPerListAreBounded) {
  std::string flood = "||main.example^\n";
  for (int i = 0; i < 200; ++i) flood += "!#include same.txt\n";
  for (int i = 0; i < 2000; ++i) flood += "!#include p" + std::to_string(i) + ".txt\n";
  std::map<std::pair<std::size_t, std::string>, int> asked;
  const auto e = cb::Engine::from_lists({flood, "!#include own.txt\n"},
                                        [&](std::size_t k, std::string_view name) -> std::optional<std::string> {
                                          ++asked[{k, std::string(name)}];
                                          // Every part names ten more of its own.
                                          std::string part = "||" + std::string(name) + ".example^\n";
                                          for (int i = 0; i < 10; ++i)
                                            part += "!#include n" + std::to_string(i) + "-" + std::string(name) + "\n";
                                          return part;
                                        });
  std::size_t first_list = 0;
  for (const auto& [key, times] : asked) {
    EXPECT_EQ(times, 1) << key.second;
    if (key.first == 0) ++first_list;
  }
  EXPECT_EQ(first_list, cb::Engine::kMaxIncludesPerList);
  EXPECT_EQ(asked.count({1, "own.txt"}), 1u);
  EXPECT_TRUE(blocked(e, "https://same.txt.example/a.js", "https://site.test/", RequestType::script));
  EXPECT_TRUE(blocked(e, "https://own.txt.example/a.js", "https://site.test/", RequestType::script));
  EXPECT_GE(e.stats().lists.at(0).includes_skipped, 200u + 2000u - first_list);
}

// Addresses a page chooses cannot make a check's work blow up: wildcard
// matching is linear in the address whatever the number of stars, a token
// repeated along a long address files its rules once, and an address past
// ASCII runs only the /regex/ rules whose literal it holds. Bounded by the
// engine's own work counts.
TEST(ContentBlocking, WorstCasesAreBounded) {
  std::string list = "/a*a*a*a*a*a*a*a*b|\n||stars.test/*a*a*a*a*a*a*c^\n";
  for (int k = 0; k < 1000; ++k) list += "/ad/$image,domain=site" + std::to_string(k) + ".test\n";
  for (int k = 0; k < 2000; ++k) list += "/\\/pixel" + std::to_string(k) + "x[0-9]+\\.gif/\n";
  list += "/\\/kelvin[0-9]/\n";
  const auto e = cb::Engine::from_lists({list});
  ASSERT_EQ(e.stats().network_rules, 3003u);

  const std::string as(4000, 'a');
  for (const std::string& url : {"https://x.test/" + as, "https://stars.test/" + as + "^"}) {
    EXPECT_FALSE(blocked(e, url.c_str(), "https://site.test/", RequestType::image));
    // Without going back past the last star, at most the address's length
    // times the pattern's, for each of the two rules.
    EXPECT_LT(cb::Engine::last_check_work().pattern_steps, 2 * url.size() * 30) << url.substr(0, 20);
  }
  EXPECT_TRUE(blocked(e, ("https://x.test/" + as + "b").c_str(), "https://site.test/", RequestType::image));
  EXPECT_TRUE(blocked(e, ("https://stars.test/" + as + "c").c_str(), "https://site.test/", RequestType::image));

  // Past 64 different tokens, a token repeated 5,000 times.
  std::string url = "https://x.test/";
  for (int k = 0; k < 70; ++k) url += "t" + std::to_string(k) + "/";
  for (int k = 0; k < 5000; ++k) url += "ad/";
  EXPECT_TRUE(blocked(e, url.c_str(), "https://site999.test/", RequestType::image));
  EXPECT_FALSE(blocked(e, url.c_str(), "https://elsewhere.test/", RequestType::image));
  EXPECT_LE(cb::Engine::last_check_work().rules_tried, 1010u);

  // An address past the bound is judged on its beginning: a megabyte of
  // different tokens costs what the bound does.
  std::string huge = "https://x.test/ad/";
  for (int k = 0; huge.size() < (1u << 20); ++k) huge += "p" + std::to_string(k) + "/pixel" + std::to_string(k % 2000) + "x";
  EXPECT_FALSE(blocked(e, huge.c_str(), "https://elsewhere.test/", RequestType::image));
  const auto whole = cb::Engine::last_check_work();
  EXPECT_FALSE(blocked(e, huge.substr(0, cb::Engine::kAddressBound).c_str(), "https://elsewhere.test/",
                      RequestType::image));
  const auto bounded = cb::Engine::last_check_work();
  EXPECT_EQ(whole.rules_tried, bounded.rules_tried);
  EXPECT_EQ(whole.pattern_steps, bounded.pattern_steps);
  EXPECT_EQ(whole.regexes_run, bounded.regexes_run);
  EXPECT_GT(bounded.regexes_run, 100u);  // the address does reach the regex rules

  // Bytes past ASCII, and the two characters that fold to ASCII letters.
  EXPECT_FALSE(blocked(e, "https://x.test/caf\xC3\xA9/pixelx1.gif", "https://site.test/", RequestType::image));
  EXPECT_LE(cb::Engine::last_check_work().regexes_run, 2u);
  EXPECT_TRUE(blocked(e, "https://x.test/caf\xC3\xA9/pixel77x1.gif", "https://site.test/", RequestType::image));
  EXPECT_LE(cb::Engine::last_check_work().regexes_run, 2u);
  EXPECT_TRUE(blocked(e, "https://x.test/\xE2\x84\xAA" "elvin1", "https://site.test/", RequestType::image));
  EXPECT_TRUE(blocked(e, "https://x.test/\xC3\xA9/pixel7x1.gif?\xC5\xBF", "https://site.test/", RequestType::image));
}

// Each /regex/ rule is bounded in size, and so is their sum over all the
// lists: past it, rules are left out and reported, so that a list of many
// large expressions cannot make the engine keep them all compiled (each is,
// once a check needs it, and all of them are when the automaton over them
// runs out of room for an address).
TEST(ContentBlocking, RegexRulesShareOneBudget) {
  std::string big;  // some 15,000 instructions compiled, each well within its own bound
  for (int k = 0; k < 15; ++k) big += k % 2 ? "[0-9]{1000}" : "[a-z]{1000}";
  // Each needs a literal of its own ("qq1000"), so only the shared budget
  // leaves any out.
  auto rule = [&](int k) { return "/" + big + "qq" + std::to_string(1000 + k) + "/"; };
  std::string list;
  for (int k = 0; k < 150; ++k) list += rule(k) + "\n";
  const auto e = cb::Engine::from_lists({list, "||plain.test^\n" + rule(999) + "\n"});
  const auto& stats = e.stats();
  ASSERT_EQ(stats.lists.size(), 2u);
  const std::size_t taken = stats.network_rules - 1;
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 150u);
  EXPECT_EQ(stats.lists[0].regexes_over_budget, 150 - taken);
  EXPECT_EQ(stats.lists[0].literal_free_regexes_over_budget, 0u);
  EXPECT_EQ(stats.lists[0].first_regex_over_budget, rule(static_cast<int>(taken)));
  EXPECT_EQ(stats.lists[1].regexes_over_budget, 1u);  // the budget is the engine's, not a list's
  EXPECT_TRUE(blocked(e, "https://plain.test/x.js", "https://site.test/", RequestType::script));
  EXPECT_FALSE(blocked(e, "https://x.test/ad.js", "https://site.test/", RequestType::script));
  EXPECT_EQ(cb::Engine::last_check_work().regexes_run, 0u);
}

// /regex/ rules that need no literal and are left out (past their own
// budget or the shared one) cost the rules with literals nothing: however
// many there are, before, among or after those rules, in their list or
// another, the engine takes exactly the rules the lists without them give.
// Nor do rules it lists once or never: a rule listed again as written, or
// switched off by a $badfilter before or after it.
TEST(ContentBlocking, RegexRulesLeftOutOrSwitchedOffCostTheOthersNothing) {
  std::string wide = "(?s)";  // some 7,000 instructions a piece, quick to compile
  for (int k = 0; k < 5; ++k) wide += ".{1000}";
  // With literals: the shared budget takes all but the last few large ones,
  // and the small one after them in the room left.
  // (their literal first, so that an address they match is quick to run them over).
  auto large = [&](int k) { return "/qq" + std::to_string(1000 + k) + wide + ".{1000}.{1000}.{1000}/"; };
  std::vector<std::string> literal;
  for (int k = 0; k < 20; ++k) literal.push_back(large(k));
  literal.push_back("/\\/pixel[0-9]+x\\.gif/");
  // Without: each past the budget of its kind by itself.
  auto free_rule = [&](int k) { return "/" + wide + ".{" + std::to_string(1 + k) + "}/"; };
  std::string alone;
  for (const auto& r : literal) alone += r + "\n";
  // Which rule decides an address each rule with a literal matches, and
  // whether an address that only rules without one match is blocked.
  const std::string padding(8000, 'a');
  auto answers = [&](const cb::Engine& e) {
    std::string out;
    for (int k = 0; k < 20; ++k) {
      const auto d = e.check("https://x.test/qq" + std::to_string(1000 + k) + padding, "https://site.test/",
                             RequestType::image);
      out += d && d->matched ? std::string(d->filter) : "-";
      out += '\n';
    }
    out += blocked(e, "https://x.test/pixel7x.gif", "https://site.test/", RequestType::image) ? "pixel " : "- ";
    out += blocked(e, ("https://x.test/" + padding).c_str(), "https://site.test/", RequestType::image) ? "any" : "-";
    return out;
  };
  const auto expected = cb::Engine::from_lists({alone});
  const std::size_t expected_over = expected.stats().lists[0].regexes_over_budget;
  ASSERT_GE(expected_over, 1u);
  const auto expected_answers = answers(expected);
  ASSERT_NE(expected_answers.find(literal[0] + "\n"), std::string::npos);
  ASSERT_TRUE(expected_answers.ends_with("pixel -"));
  ASSERT_FALSE(blocked(expected, ("https://x.test/qq1019" + padding).c_str(), "https://site.test/", RequestType::image));

  enum class At { before, among, after, list_before };
  struct Case {
    At at;
    int free_rules;  // 1: just past their own budget; 40: twice the shared one; 400: ten times that
  };
  for (const Case c : {Case{At::before, 1}, Case{At::among, 1}, Case{At::before, 40}, Case{At::among, 40},
                       Case{At::after, 40}, Case{At::list_before, 40}, Case{At::among, 400}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.at)) + " x" + std::to_string(c.free_rules));
    std::string frees, mixed;
    for (int k = 0; k < c.free_rules; ++k) frees += free_rule(k) + "\n";
    if (c.at == At::among) {
      int k = 0;
      for (std::size_t r = 0; r < literal.size(); ++r) {
        for (; k < static_cast<int>((r + 1) * c.free_rules / literal.size()); ++k) mixed += free_rule(k) + "\n";
        mixed += literal[r] + "\n";
      }
    } else {
      mixed = c.at == At::after ? alone + frees : c.at == At::before ? frees + alone : alone;
    }
    const auto e = c.at == At::list_before ? cb::Engine::from_lists({frees, alone}) : cb::Engine::from_lists({mixed});
    EXPECT_EQ(e.stats().network_rules, expected.stats().network_rules);
    EXPECT_EQ(e.stats().ignored_lines, expected.stats().ignored_lines + c.free_rules);
    EXPECT_EQ(answers(e), expected_answers);
    std::size_t over = 0, literal_free_over = 0, unread = 0;
    for (const auto& report : e.stats().lists) {
      over += report.regexes_over_budget;
      literal_free_over += report.literal_free_regexes_over_budget;
      unread += report.regexes_over_compile_work;
    }
    EXPECT_EQ(over, expected_over + c.free_rules);
    // Each past its kind's budget, or left out unread once the compile work
    // of the rules that show no literal is spent.
    EXPECT_EQ(literal_free_over + unread, static_cast<std::size_t>(c.free_rules));
  }

  // Rules listed once or never: large rules with literals of their own,
  // and a small one without, listed again or switched off, ten and a
  // hundred times; the $badfilter lines after them in a later list, or
  // before them. A rule left out and listed again stays out.
  const std::string small_free = "/x[a-z]{0,1000}y/", last_free = "/x[a-z]{0,1000}z/";  // 3,000 or so each
  const auto once = cb::Engine::from_lists({literal[0] + "\n" + small_free + "\n" + alone + last_free + "\n"});
  enum class How { again, switched_off_after, switched_off_before };
  for (const How how : {How::again, How::switched_off_after, How::switched_off_before}) {
    for (const int times : {10, 100}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + " x" + std::to_string(times));
      std::string first, offs, left_out_again;
      for (int k = 0; k < times; ++k) {
        left_out_again += literal[19] + "\n";
        const auto rule = how == How::again ? literal[0] : large(100 + k);
        first += rule + "\n" + (how == How::again ? small_free : free_rule(k)) + "\n";
        offs += rule + "$badfilter\n" + free_rule(k) + "$badfilter\n";
      }
      const auto e = how == How::again ? cb::Engine::from_lists({first + alone + last_free + "\n" + left_out_again})
                     : how == How::switched_off_after
                         ? cb::Engine::from_lists({first + alone + last_free + "\n", offs})
                         : cb::Engine::from_lists({offs + first + alone + last_free + "\n"});
      const auto& want = how == How::again ? once : expected;
      EXPECT_EQ(answers(e), answers(want));
      EXPECT_EQ(e.stats().lists[0].regexes_over_budget, expected_over + (how == How::again ? times : 0));
      EXPECT_TRUE(blocked(e, "https://x.test/xaaz", "https://site.test/", RequestType::image));
    }
  }
}

// Nor the other way: /regex/ rules with a literal, ten times what their
// kind may take and past what it may compile, before, after or among the
// rules without one, or in a list of their own, cost these nothing. Each
// kind's allowances, of what it compiles and of what it takes, are its own.
TEST(ContentBlocking, RegexRulesOfEachKindCostTheOtherKindNothing) {
  // Some 7,000 instructions each: with a literal of their own ("qq1000x"), and without.
  auto literal_rule = [](int k) { return "/qq" + std::to_string(1000 + k) + "x[a-z]{0,1000}y/"; };
  auto free_rule = [](int k) {
    return "/x[a-z]{0,1000}" + std::string{char('a' + k % 26), char('a' + k / 26 % 26)} + "[0-9]{1," +
           std::to_string(1 + k / 676) + "}/";
  };
  RE2::Options compiled;
  compiled.set_case_sensitive(false);
  const auto program = [&](const std::string& rule) {
    return static_cast<std::size_t>(RE2(rule.substr(1, rule.size() - 2), compiled).ProgramSize());
  };
  const std::size_t literal_count = 10 * cb::ListReport::kRegexBudget / program(literal_rule(0));
  const std::size_t free_count = 10 * cb::ListReport::kLiteralFreeRegexBudget / program(free_rule(0));
  std::vector<std::string> literal, free;
  std::string literals, frees;
  for (std::size_t k = 0; k < literal_count; ++k) literals += (literal.emplace_back(literal_rule(int(k))) + "\n");
  for (std::size_t k = 0; k < free_count; ++k) frees += (free.emplace_back(free_rule(int(k))) + "\n");
  const auto literal_alone = cb::Engine::from_lists({literals});
  const auto free_alone = cb::Engine::from_lists({frees});
  ASSERT_GT(literal_alone.stats().lists[0].regexes_over_budget, literal_count / 2);
  ASSERT_GT(free_alone.stats().lists[0].literal_free_regexes_over_budget, free_count / 2);
  ASSERT_GE(free_alone.stats().network_rules, 1u);
  // Which rules of each kind are taken: the address each one alone matches.
  auto taken = [&](const cb::Engine& e) {
    std::string out;
    for (std::size_t k = 0; k < literal_count; k += 7)
      out += blocked(e, ("https://x.test/qq" + std::to_string(1000 + k) + "xy").c_str(), "https://site.test/",
                     RequestType::image) ? 'L' : '-';
    for (std::size_t k = 0; k < free_count; ++k) {
      const std::string tag{char('a' + k % 26), char('a' + k / 26 % 26)};
      out += blocked(e, ("https://x.test/xq" + tag + "1").c_str(), "https://site.test/", RequestType::image) ? 'F' : '-';
    }
    return out;
  };
  const std::size_t probes = (literal_count + 6) / 7;
  const std::string want = taken(literal_alone).substr(0, probes) + taken(free_alone).substr(probes);
  ASSERT_NE(want.find('F'), std::string::npos);
  ASSERT_NE(want.find('L'), std::string::npos);

  std::string interleaved;
  for (std::size_t k = 0, f = 0; k < literal_count; ++k) {
    interleaved += literal[k] + "\n";
    if ((k + 1) * free_count >= (f + 1) * literal_count && f < free_count) interleaved += free[f++] + "\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> lists;
  };
  const Case cases[] = {
      {"with a literal first", {literals + frees}},
      {"without first", {frees + literals}},
      {"interleaved", {interleaved}},
      {"lists of their own", {literals, frees}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = cb::Engine::from_lists(std::vector<std::string_view>(c.lists.begin(), c.lists.end()));
    EXPECT_EQ(e.stats().network_rules, literal_alone.stats().network_rules + free_alone.stats().network_rules);
    EXPECT_EQ(taken(e), want);
    std::size_t over = 0, literal_free_over = 0;
    for (const auto& report : e.stats().lists) {
      over += report.regexes_over_budget;
      literal_free_over += report.literal_free_regexes_over_budget;
    }
    EXPECT_EQ(literal_free_over, free_alone.stats().lists[0].literal_free_regexes_over_budget);
    EXPECT_EQ(over, literal_alone.stats().lists[0].regexes_over_budget + free_alone.stats().lists[0].regexes_over_budget);
  }
}

// A /regex/ rule's kind is known only once it is compiled, so the work of
// reading and compiling it is charged to the kind its text shows (a run of
// four literal characters at its top level), each kind a share of the cap.
// Floods of one kind, ten and a hundred times the whole cap's worth, before
// the other kind's rules, among them or in a list before theirs, leave the
// other kind's rules taken exactly as from lists without them: floods of
// rules that compile, and the cheapest, rules a few bytes long each charged
// the room filled before it is refused for its size.
TEST(ContentBlocking, RegexFloodsOfOneKindLeaveTheOtherKindItsShareOfTheWork) {
  const std::size_t cap = cb::ListReport::kRegexCompileWork;
  // Letters apart, so that no four stand in a row: "b.c.a".
  auto spaced = [](std::size_t k) {
    std::string out{char('a' + k % 26)};
    for (k /= 26; k > 0; k /= 26) out += std::string{'.', char('a' + k % 26)};
    return out;
  };
  struct Table {
    std::string rule;
    bool shows_literal;
  };
  for (const Table& t : {Table{"qq1000x[a-z]{0,1000}y", true}, Table{"\\/pixel[0-9]+x\\.gif", true},
                         Table{"(?i)^abcd", true}, Table{"x[a-z]{0,1000}ab[0-9]{1,1}", false},
                         Table{"abcd?e", false}, Table{"(abcd)", false}, Table{"abcd|efgh", false},
                         Table{"ab\\dcd", false}, Table{"\\p{Greek}abc", false}, Table{"[abcd]{4}", false}})
    EXPECT_EQ(cb::detail::regex_shows_literal(t.rule), t.shows_literal) << t.rule;

  // The rules flooded over: a few of each kind, each matching one address
  // (those without a literal past their kind's budget, so only some are taken).
  auto literal_rule = [](int k) { return "/qq" + std::to_string(1000 + k) + "x[a-z]{0,1000}y/"; };
  auto free_rule = [](int k) {
    return "/x[a-z]{0,1000}" + std::string{char('a' + k % 26), char('a' + k / 26 % 26)} + "[0-9]{1,1}/";
  };
  constexpr int kRules = 6;
  std::vector<std::string> victims[2];  // with a literal, without
  for (int k = 0; k < kRules; ++k) {
    victims[0].push_back(literal_rule(k));
    victims[1].push_back(free_rule(k));
  }
  auto taken = [&](const cb::Engine& e, int kind) {
    std::string out;
    for (int k = 0; k < kRules; ++k) {
      const std::string tag{char('a' + k % 26), char('a' + k / 26 % 26)};
      const auto url = kind == 0 ? "https://x.test/qq" + std::to_string(1000 + k) + "xy" : "https://x.test/xq" + tag + "1";
      out += blocked(e, url.c_str(), "https://site.test/", RequestType::image) ? 'T' : '-';
    }
    return out;
  };
  std::string alone_lists[2], want[2];
  for (int kind : {0, 1}) {
    for (const auto& r : victims[kind]) alone_lists[kind] += r + "\n";
    want[kind] = taken(cb::Engine::from_lists({alone_lists[kind]}), kind);
    ASSERT_NE(want[kind].find('T'), std::string::npos);
  }
  ASSERT_NE(want[1].find('-'), std::string::npos);
  // The floods, by kind shown: rules that compile (some 7,000 instructions
  // each), and rules refused for their size; none matches an address above.
  struct Flood {
    const char* name;
    int kind;  // shown: 0 with a literal, 1 without
    std::function<std::string(std::size_t)> rule;
  };
  const Flood floods[] = {
      {"compiling, with a literal", 0, [](std::size_t k) { return "/zz" + std::to_string(100000 + k) + "[a-z]{0,1000}_/"; }},
      {"compiling, without", 1, [&](std::size_t k) { return "/_[a-z]{0,1000}" + spaced(k) + "/"; }},
      {"too large, with a literal", 0, [](std::size_t k) { return "/_" + std::to_string(1000000 + k) + "\\pL{1000}/"; }},
      {"too large, without", 1, [&](std::size_t k) { return "/_\\pL{1000}" + spaced(k) + "/"; }},
  };
  enum class At { before, among, list_before };
  for (const auto& flood : floods) {
    const int other = 1 - flood.kind;
    ASSERT_EQ(cb::detail::regex_shows_literal(flood.rule(12345).substr(1, flood.rule(12345).size() - 2)),
              flood.kind == 0) << flood.name;
    const auto one = cb::Engine::from_lists({flood.rule(0) + "\n"}).stats().regex_compile_work;
    ASSERT_GT(one, 1000u) << flood.name;
    for (const std::size_t times : {10, 100}) {
      const std::size_t rules = times * cap / one;
      // Among: each of the other kind's rules after a sixth of the flood.
      std::string list, among;
      const std::size_t step = rules / kRules;
      for (std::size_t k = 0; k < rules; ++k) {
        list += flood.rule(k) + "\n";
        among += flood.rule(k) + "\n";
        if ((k + 1) % step == 0 && (k + 1) / step <= kRules) among += victims[other][(k + 1) / step - 1] + "\n";
      }
      for (const At at : {At::before, At::among, At::list_before}) {
        SCOPED_TRACE(std::string(flood.name) + " x" + std::to_string(times) + " at " + std::to_string(static_cast<int>(at)));
        const auto e = at == At::list_before ? cb::Engine::from_lists({list, alone_lists[other]})
                       : at == At::before    ? cb::Engine::from_lists({list + alone_lists[other]})
                                             : cb::Engine::from_lists({among});
        EXPECT_EQ(taken(e, other), want[other]);
        const auto& stats = e.stats();
        EXPECT_LE(stats.regex_compile_work, cap);
        EXPECT_GT(stats.lists[0].regexes_over_compile_work, rules / 2);
      }
    }
  }
}

// Reading and compiling the /regex/ rules of a build costs at most its
// work cap, however the lists spend it: each read of a line's syntax and
// each compile is charged what it costs (the program, or the room filled
// before a refusal for size, the Unicode classes read, the literals
// searched), refused and literal-free rules alike, and past the cap the
// rest are left out unread and reported.
// Floods of ten and a hundred times the cap's worth of each costly kind,
// over two lists.
TEST(ContentBlocking, RegexReadingAndCompilingShareOneWorkCap) {
  const std::size_t cap = cb::ListReport::kRegexCompileWork;
  const std::string any = "(?s).{1000}.{1000}.{1000}.{1000}";
  std::string alternatives;  // 1,600 literals of four bytes: a quarter of a second to search for a literal
  for (int k = 0; alternatives.size() < 7990; ++k)
    alternatives += std::string{'|', char('a' + k % 26), char('a' + k / 26 % 26), char('a' + k / 676), 'q'};
  std::string classes;  // some 2,700 Unicode classes: half a second to read, compiled or not
  while (classes.size() < 8000) classes += "\\PL";
  std::string repeated = "(";  // and 200 of three, repeated 100 times: as long
  for (int k = 0; k < 200; ++k) repeated += std::string{char('a' + k % 26), char('a' + k / 26 % 26), 'q', '|'};
  repeated += "z){100}";
  struct Case {
    const char* name;
    std::function<std::string(int)> rule;
    bool switched_off = false;  // by a $badfilter of each in the second list: read, never compiled
  };
  const Case cases[] = {
      {"too large to compile", [](int k) { return "/\\pL{1000}" + std::to_string(k) + "/"; }},
      {"no literal",
       [&](int k) { return "/" + any + ".{" + std::to_string(k % 1000) + "}.{" + std::to_string(k / 1000) + "}/"; }},
      {"Unicode classes", [&](int k) { return "/" + classes + std::to_string(k) + "/"; }},
      {"Unicode classes switched off", [&](int k) { return "/" + classes + std::to_string(k) + "/"; }, true},
      {"Unicode classes listed again", [&](int) { return "/" + classes + "/"; }},
      {"alternatives", [&](int k) { return "/" + std::to_string(k) + alternatives + "/"; }},
      {"repeated alternatives", [&](int k) { return "/" + std::to_string(k) + repeated + "/"; }},
  };
  for (const auto& c : cases) {
    const auto one = cb::Engine::from_lists({c.rule(0) + "\n"}).stats().regex_compile_work;
    ASSERT_GT(one, 0u) << c.name;
    for (const std::size_t times : {10, 100}) {
      SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(times));
      const std::size_t rules = times * std::max<std::size_t>(1, cap / one);
      const auto first = c.rule(0);
      const auto before = cb::detail::regex_work_before(first.substr(1, first.size() - 2));
      std::string halves[2];
      for (std::size_t k = 0; k < rules; ++k) {
        halves[k % 2] += c.rule(static_cast<int>(k)) + "\n";
        if (c.switched_off) halves[1] += c.rule(static_cast<int>(k)) + "$badfilter\n";
      }
      halves[1] += "||plain.test^\n";
      const auto e = cb::Engine::from_lists({halves[0], halves[1]});
      const auto& stats = e.stats();
      EXPECT_LE(stats.regex_compile_work, cap);
      // Each compile is charged at least the reading of its text, the first's the least.
      EXPECT_LE(stats.regex_compiles * before, cap);
      std::size_t unread = 0, over = 0;
      for (const auto& report : stats.lists) {
        unread += report.regexes_over_compile_work;
        over += report.regexes_over_budget;
      }
      // Each rule is left out unread, compiled, or read (the reads that fit
      // in the cap at most) and switched off or listed again.
      EXPECT_GE(unread + stats.regex_compiles + (stats.network_rules - 1) + cap / before, rules);
      EXPECT_GE(unread, rules / 2);
      EXPECT_GE(over, unread);
      EXPECT_FALSE(stats.lists[0].first_regex_over_budget.empty());
      EXPECT_TRUE(blocked(e, "https://plain.test/x.js", "https://site.test/", RequestType::script));
    }
  }
}

// Choosing a /regex/ rule's literal among those it holds is charged before
// it is made, so no compile passes the work cap by that choice: not at the
// cap exactly, not one rule whose choice alone is ten times what is left,
// nor many each just under what is left. Character classes are the
// cheapest way to it: each "ab[a-d][e-h]" holds sixteen literals of four
// bytes with no "|" written, and choosing is quadratic in their number.
// Every rule here shows no literal, so the cap is that kind's share.
TEST(ContentBlocking, ChoosingARegexLiteralStaysWithinTheWorkCap) {
  const std::size_t cap = cb::ListReport::kRegexCompileWorkShare;
  auto classes = [](int groups, int salt, std::size_t tail = 0) {
    std::string e = "/" + std::to_string(salt) + ".";
    for (int g = 0; g < groups; ++g) e += std::string{char('a' + g % 26), char('a' + g / 26 % 26)} + "[a-d][e-h].*";
    for (std::size_t z = 0; z < tail; ++z) e += "[z]";
    return e + "/";
  };
  // Lines whose syntax is refused cost their reading only, eight a byte:
  // they leave exactly `left` of the cap (a multiple of eight).
  auto leaving = [&](std::size_t left) {
    std::string lines;
    for (std::size_t spend = cap - left; spend > 0;) {
      std::size_t bytes = std::min<std::size_t>(spend / 8, 8000);
      if (spend / 8 - bytes < 5 && spend / 8 != bytes) bytes -= 10;  // no line shorter than "(?=a)"
      std::string any(bytes - 4, 'a');
      for (std::size_t k = 1; k < any.size(); k += 2) any[k] = '.';
      lines += "/(?=" + any + ")/\n";
      spend -= 8 * bytes;
    }
    return lines;
  };
  // One rule of some two million, its cost a multiple of eight.
  std::string probe;
  std::size_t cost = 0;
  for (std::size_t tail = 0; cost == 0 || cost % 8 != 0; ++tail) {
    ASSERT_LT(tail, 16u);
    probe = classes(60, 0, tail);
    cost = cb::Engine::from_lists({probe + "\n"}).stats().regex_compile_work;
  }
  ASSERT_GT(cost, cap / 8);
  // Fifty rules each just under the whole cap, and fifty each just under
  // what the probe leaves of twice its cost: the first compile fits in
  // what the reading of all fifty leaves.
  auto under = [&](std::size_t left) {
    int groups = 200;
    for (;; --groups) {
      const auto rule = classes(groups, 0);
      const auto read = cb::detail::regex_work_before(rule.substr(1, rule.size() - 2));
      const auto alone = cb::Engine::from_lists({rule + "\n"}).stats();
      if (alone.network_rules == 1 && alone.regex_compile_work + 49 * read <= left) break;
    }
    std::string rules;
    for (int k = 0; k < 50; ++k) rules += classes(groups, k) + "\n";
    return rules;
  };
  const std::string under_the_cap = under(cap), under_the_rest = under(cost);
  const std::string ten_times = classes(560, 0) + "\n";  // its choice alone ten times the cap
  // Building the tree of a rule's literals is charged before it is built:
  // each "[a-d][e-h]" here holds sixteen (too short to keep), and the tree
  // takes longer to build than the program took to compile, but no literal
  // is left to choose among, so that charge is its last. Its cost a
  // multiple of eight (past the room a refusal for size would fill, which a
  // compile needs to start), at that cost, just past it, and where what its
  // compile leaves holds a tenth of its tree's.
  // The pieces that may give literals are counted from the text, as often
  // as counts repeat them; a class of more than ten characters gives none,
  // however it is written.
  struct Pieces {
    const char* expression;
    std::size_t pieces;
  };
  for (const Pieces p : {Pieces{"ab[a-d][e-h]", 4}, Pieces{"(ab[a-d][e-h]){100}", 400}, Pieces{"(a{10}b){10}", 110},
                         Pieces{"a{2,5}b{3,}", 9}, Pieces{"\\d{5}\\/", 6}, Pieces{"[a-k]{1000}.{1000}", 0},
                         Pieces{"[aaaaaaaaaaaab]{9}", 9}, Pieces{"[^a]{9}", 9}, Pieces{"[\\da-c]{9}", 9},
                         Pieces{"[[:blank:][:space:]]{9}", 9}})
    EXPECT_EQ(cb::detail::regex_literal_pieces(p.expression), p.pieces) << p.expression;
  std::string tree;
  std::size_t tree_cost = 0, tree_program = 0, tail = 0;
  for (; tree_cost == 0 || tree_cost % 8 != 0; ++tail) {
    ASSERT_LT(tail, 16u);
    tree = "([a-d][e-h]){1000}([a-d][e-h]){1000}([a-d][e-h]){1000}";
    for (std::size_t z = 0; z < tail; ++z) tree += "[z]";
    RE2::Options compiled;
    compiled.set_case_sensitive(false);
    tree_program = static_cast<std::size_t>(RE2(tree, compiled).ProgramSize());
    tree = "/" + tree + "/";
    const auto alone = cb::Engine::from_lists({tree + "\n"}).stats();
    ASSERT_EQ(alone.network_rules, 1u);
    tree_cost = alone.regex_compile_work;
  }
  EXPECT_GE(tree_cost, cb::detail::kRegexLiteralTreeWork * 6000);  // its 6,000 pieces
  const std::size_t tree_read_and_compiled =
      cb::detail::regex_work_before(tree.substr(1, tree.size() - 2)) + tree_program;
  const std::size_t tenth_of_the_tree = (tree_read_and_compiled + (tree_cost - tree_read_and_compiled) / 10) / 8 * 8;
  struct Case {
    const char* name;
    std::string list;
    std::size_t compiled;  // the rules compiled in full, taken
  };
  const Case cases[] = {
      {"at the cap exactly", leaving(cost) + probe + "\n", 1},
      {"just past it", leaving(cost - 8) + probe + "\n", 0},
      {"ten times the cap alone", ten_times, 0},
      {"ten times what is left", leaving(cap / 80 * 8) + ten_times, 0},
      {"many just under what is left", under_the_cap, 1},
      {"many just under what is left, after some", leaving(2 * cost) + probe + "\n" + under_the_rest, 2},
      {"a literal tree at the cap exactly", leaving(tree_cost) + tree + "\n", 1},
      {"a literal tree just past it", leaving(tree_cost - 8) + tree + "\n", 0},
      {"a literal tree ten times what is left", leaving(tenth_of_the_tree) + tree + "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = cb::Engine::from_lists({c.list, "||plain.test^\n"});
    const auto& stats = e.stats();
    EXPECT_LE(stats.regex_compile_work, cap);
    if (c.name == cases[0].name || c.name == cases[6].name) EXPECT_EQ(stats.regex_compile_work, cap);
    EXPECT_EQ(stats.network_rules, c.compiled + 1);
    EXPECT_GE(stats.lists[0].regexes_over_compile_work, c.compiled == 0 ? 1u : 0u);
    EXPECT_TRUE(blocked(e, "https://plain.test/x.js", "https://site.test/", RequestType::script));
  }
}

// A /regex/ rule that needs no literal is run against every address, by
// one automaton over all such rules. Whatever the address (one that fills
// that automaton's room, at the address bound, past ASCII) and however many
// such rules the lists hold, a check runs alone only the /regex/ rules whose
// literal the address holds: the automaton takes such rules up to its own
// budget and reports the rest, so it never runs out of room and never hands
// all its rules back to be run one by one. Nor can a flood of glob patterns
// with short literals, screened by an automaton of their own, push the
// /regex/ rules out of theirs.
TEST(ContentBlocking, RegexRulesRunAloneOnlyForTheirLiterals) {
  auto tag = [](int k) { return std::string{char('a' + k % 26), char('a' + k / 26 % 26)}; };
  // Some 7,000 instructions each, with nothing of four bytes that every
  // match holds; one thread of each alive at every position after an "x".
  auto free_rule = [&](int k, const std::string& options) {
    return "/x[a-z]{0,1000}" + tag(k) + "[0-9]{1," + std::to_string(1 + k / 676) + "}/" + options;
  };
  std::string atom_rules;  // filed by their literal ("/pixel7x")
  for (int k = 0; k < 2000; ++k) atom_rules += "/\\/pixel" + std::to_string(k) + "x[0-9]+\\.gif/\n";
  std::string overflow = "https://x.test/";
  while (overflow.size() < cb::Engine::kAddressBound) overflow += "xbq";
  const std::string addresses[] = {overflow, overflow.substr(0, 300), overflow.substr(0, 2000) + "\xC3\xA9/xbq"};

  struct Case {
    int literal_free;
    const char* options;
  };
  // At the budget, ten and a hundred times past it, and in the match-case automaton.
  for (const Case c : {Case{2, ""}, Case{20, ""}, Case{200, ""}, Case{200, "$match-case"}}) {
    SCOPED_TRACE(std::to_string(c.literal_free) + c.options);
    std::string list = atom_rules;
    for (int k = 0; k < c.literal_free; ++k) list += free_rule(k, c.options) + "\n";
    const auto e = cb::Engine::from_lists({list});
    const auto& report = e.stats().lists.at(0);
    const std::size_t taken = e.stats().network_rules - 2000;
    RE2::Options compiled;
    compiled.set_case_sensitive(*c.options != '\0');
    const std::string first = free_rule(0, "");
    const auto size = static_cast<std::size_t>(RE2(first.substr(1, first.size() - 2), compiled).ProgramSize());
    EXPECT_GE(taken, 1u);
    EXPECT_LE(taken * size, cb::ListReport::kLiteralFreeRegexBudget);
    EXPECT_EQ(report.literal_free_regexes_over_budget, c.literal_free - taken);
    EXPECT_EQ(report.regexes_over_budget, c.literal_free - taken);
    for (const auto& url : addresses) {
      EXPECT_FALSE(blocked(e, url.c_str(), "https://site.test/", RequestType::image)) << url.size();
      EXPECT_EQ(cb::Engine::last_check_work().regexes_run, 0u) << url.size();
    }
    // A rule taken still matches, found by the automaton itself.
    EXPECT_TRUE(blocked(e, "https://x.test/xqaa1", "https://site.test/", RequestType::image));
    EXPECT_EQ(cb::Engine::last_check_work().regexes_run, 0u);
    // Those of a literal run when the address holds it, each once.
    EXPECT_TRUE(blocked(e, (overflow.substr(0, 900) + "/pixel5x/pixel6x/pixel7x1.gif/pixel5x").c_str(),
                        "https://site.test/", RequestType::image));
    EXPECT_EQ(cb::Engine::last_check_work().regexes_run, 3u);
  }

  // Half a million glob patterns of no token, each with a literal of its
  // own, more than one automaton could hold: the literal screen takes them,
  // and the /regex/ rules keep their screening.
  std::string globs = atom_rules + free_rule(0, "") + "\n";
  for (int k = 0; globs.size() < (6u << 20); ++k) globs += "/q" + tag(k) + tag(k / 676) + tag(k * 7 + 3) + "*z^\n";
  const auto e = cb::Engine::from_lists({globs});
  for (const auto& url : addresses) {
    EXPECT_FALSE(blocked(e, url.c_str(), "https://site.test/", RequestType::image));
    EXPECT_EQ(cb::Engine::last_check_work().regexes_run, 0u);
  }
  EXPECT_TRUE(blocked(e, "https://x.test/xqaa1", "https://site.test/", RequestType::image));
  EXPECT_TRUE(blocked(e, "https://x.test/qaaaada/z/", "https://site.test/", RequestType::image));
}

// A host-anchored pattern is tried from each label of the host; with a "*"
// in it, a host of thousands of labels must still cost about one run of the
// pattern over the address, not one for each label, and decide the same.
TEST(ContentBlocking, HostAnchoredStarsOverManyLabels) {
  struct Case {
    const char* rule;
    const char* label;  // repeated to fill the host
    const char* tail;   // after the repeats: the host's end and the path
    bool block;
  };
  const Case cases[] = {
      {"||a*q^", "a.", "x/", false},        {"||a*x^", "a.", "x/", true},
      {"||a.*q^", "a.", "x/", false},       {"||a*a*a*q|", "a.", "x/", false},
      {"||aa.aa.*q", "aa.", "x/", false},   {"||b.*z", "a.b.", "c/z", true},
      {"||x.*y^", "a.", "x.y/", true},      {"||ad*.js|", "ad.", "x/p.js", true},
      {"||ad*.js|", "ad.", "x/p.jsx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto e = cb::Engine::from_lists({std::string(c.rule) + "\n"});
    std::string url = "https://";
    while (url.size() < cb::Engine::kAddressBound - 64) url += c.label;
    url += c.tail;
    EXPECT_EQ(blocked(e, url.c_str(), "https://site.test/", RequestType::image), c.block);
    EXPECT_LT(cb::Engine::last_check_work().pattern_steps, 4 * url.size() * std::strlen(c.rule));
  }
}

// The page's address is the page's (or a frame's) to choose as much as a
// request's: a host of a million labels, given as the source of a check or
// as the page of a cosmetic look-up, is judged as its beginning within the
// bound is, and its walks by site and by entity stay within what its
// nearest labels cost (without the bounds, each beginning of the host was
// walked whole, and each parent of it copied).
TEST(ContentBlocking, AHostOfManyLabelsCostsWhatTheBoundDoes) {
  const auto e = cb::Engine::from_lists(
      {"$image,domain=example.*\n||ads.test^$domain=a.test\nexample.com##.ad\n##.gen\n"});
  std::string host;
  while (host.size() < (2u << 20)) host += "example.";
  const std::string page = "https://" + host + "com/";
  const std::string within = page.substr(0, cb::Engine::kAddressBound);
  for (const std::string* source : {&page, &within}) {
    SCOPED_TRACE(source->size());
    EXPECT_TRUE(blocked(e, "https://img.test/x.png", source->c_str(), RequestType::image));
    EXPECT_FALSE(blocked(e, "https://img.test/x.js", source->c_str(), RequestType::script));
    EXPECT_EQ(e.cosmetic(*source).hide_selectors, std::vector<std::string>{".gen"});
  }
  // Within the DNS length, the host's parents are all looked at.
  const std::string near = "https://" + host.substr(0, 240) + "com/";
  EXPECT_EQ(e.cosmetic(near).hide_selectors, (std::vector<std::string>{".ad", ".gen"}));
  EXPECT_TRUE(blocked(e, "https://img.test/x.png", near.c_str(), RequestType::image));
}

// Pings and $denyallow as the lists write them, and the rules of options the
// engine does not apply, counted for their list.
TEST(ContentBlocking, PingDenyallowAndTheReportOfRulesLeftOut) {
  const std::string list = R"($ping,third-party
*$script,3p,denyallow=cdn.example|x.example,domain=site.test
||a.example^$denyallow=~b.example
||c.example^$csp=script-src 'none'
||d.example^$removeparam=utm_id
||e.example^$domain=/re/
$image,domain=pics.test|~no.pics.test
)";
  const auto e = cb::Engine::from_lists({list, "||ads.example^\n"});
  struct Case {
    const char* url;
    const char* source;
    RequestType type;
    bool block;
  };
  const Case cases[] = {
      {"https://tracker.test/p", "https://site.test/", RequestType::ping, true},
      {"https://tracker.test/p", "https://site.test/", RequestType::image, false},
      {"https://www.site.test/p", "https://site.test/", RequestType::ping, false},
      {"https://lib.test/a.js", "https://www.site.test/", RequestType::script, true},
      {"https://cdn.example/a.js", "https://www.site.test/", RequestType::script, false},
      {"https://s.cdn.example/a.js", "https://www.site.test/", RequestType::script, false},
      {"https://notcdn.example/a.js", "https://www.site.test/", RequestType::script, true},
      {"https://lib.test/a.js", "https://other.test/", RequestType::script, false},
      {"https://a.example/", "https://site.test/", RequestType::image, false},
      {"https://c.example/", "https://site.test/", RequestType::image, false},
      // Rules of options alone filed under their sites: a page of the site or below it.
      {"https://img.test/a.png", "https://www.pics.test/", RequestType::image, true},
      {"https://img.test/a.png", "https://pics.test/", RequestType::image, true},
      {"https://img.test/a.png", "https://no.pics.test/", RequestType::image, false},
      {"https://img.test/a.png", "https://pics.test.other/", RequestType::image, false},
      {"https://img.test/a.js", "https://www.pics.test/", RequestType::script, false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(e, c.url, c.source, c.type), c.block) << c.url << " from " << c.source;
  ASSERT_EQ(e.stats().lists.size(), 2u);
  EXPECT_EQ(e.stats().lists[0].unsupported_rules, 4u);
  EXPECT_EQ(e.stats().lists[0].first_unsupported, "||a.example^$denyallow=~b.example");
  EXPECT_EQ(e.stats().lists[0].first_option, "denyallow=~b.example");
  EXPECT_EQ(e.stats().lists[1].unsupported_rules, 0u);
  const auto back = cb::Engine::deserialize(e.serialize());
  ASSERT_TRUE(back);
  EXPECT_TRUE(blocked(*back, "https://lib.test/a.js", "https://www.site.test/", RequestType::script));
  EXPECT_FALSE(blocked(*back, "https://s.cdn.example/a.js", "https://www.site.test/", RequestType::script));
}

// A rule's domain= entries are read by the page's own sites: whatever their
// number and order as written, an included site or a page below it is in, the
// most specific entry decides, and entities match by name. The same from the
// engine read back from its cache.
TEST(ContentBlocking, LongDomainListsDecideAsShortOnes) {
  std::string list;
  // The longest stays within a list line's bound.
  for (const int n : {3, 6, 500, 700}) {
    std::string rule = "/ad" + std::to_string(n) + "/$image,domain=";
    // Written from the last name to the first, so the order written is not the order kept.
    for (int k = n - 1; k >= 0; --k) rule += "d" + std::to_string(k) + ".test|";
    rule += "~x.d1.test|keep.x.d1.test|~d2.test|brand.*|~off.brand.*";
    list += rule + "\n";
  }
  const auto built = cb::Engine::from_lists({list});
  ASSERT_EQ(built.stats().network_rules, 4u);
  const auto back = cb::Engine::deserialize(built.serialize());
  ASSERT_TRUE(back);
  struct Case {
    const char* source;
    bool block;
  };
  const Case cases[] = {
      {"https://d0.test/", true},          {"https://a.b.d1.test/", true},     {"https://x.d1.test/", false},
      {"https://y.x.d1.test/", false},     {"https://keep.x.d1.test/", true},  {"https://in.keep.x.d1.test/", true},
      {"https://d2.test/", false},         {"https://www.d2.test/", false},    {"https://d1.test.other/", false},
      {"https://nod1.test/", false},       {"https://www.brand.com/", true},   {"https://off.brand.co.uk/", false},
      {"https://brand.com.evil/", false},  {"https://elsewhere.test/", false},
  };
  for (const auto* e : {&built, &*back}) {
    for (const int n : {3, 6, 500, 700}) {
      const std::string url = "https://img.test/ad" + std::to_string(n) + "/x.png";
      for (const auto& c : cases) EXPECT_EQ(blocked(*e, url.c_str(), c.source, RequestType::image), c.block) << n << " from " << c.source;
      // The name written first, last in site-hash order or not.
      if (n > 3) EXPECT_TRUE(blocked(*e, url.c_str(), ("https://w.d" + std::to_string(n - 1) + ".test/").c_str(), RequestType::image)) << n;
    }
  }
}

// Names of one site hash are told apart by their text, however many a rule
// names and wherever their texts were stored first: two listed names of one
// hash both decide, an unlisted name of a listed one's hash does not, and an
// excluded one of an included one's hash is out. Names made to share the top
// bits of their hashes decide as any others. The cache read back writes the
// same bytes.
TEST(ContentBlocking, NamesOfOneSiteHashAreToldApart) {
  // Four pairs of names of one hash each, found by their hashes' birthdays.
  std::unordered_map<std::uint32_t, std::string> seen;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int k = 0; pairs.size() < 4 && k < 4'000'000; ++k) {
    std::string name = "c" + std::to_string(k) + ".test";
    const auto [it, fresh] = seen.emplace(cb::detail::site_hash(name), name);
    if (!fresh) pairs.emplace_back(it->second, std::move(name));
  }
  ASSERT_EQ(pairs.size(), 4u);
  // 200 names whose hashes share their top eight bits, and one more left unlisted.
  std::vector<std::string> low;
  for (int k = 0; low.size() < 201; ++k) {
    std::string name = "t" + std::to_string(k) + ".test";
    if (cb::detail::site_hash(name) < (1u << 24)) low.push_back(std::move(name));
  }
  const auto& [a1, a2] = pairs[0];  // both listed
  const auto& [b1, b2] = pairs[1];  // b1 listed, b2 not
  const auto& [c1, c2] = pairs[2];  // c1 included, c2 excluded
  const auto& [d1, d2] = pairs[3];  // both listed, few entries: sorted in place
  for (const int filler : {0, 100}) {
    // An earlier rule stores the later-listed name of each pair first.
    std::string list = "||first.example^$domain=" + a2 + "|" + c2 + "\n||x.example^$image,domain=";
    for (int k = 0; k < filler; ++k) list += "f" + std::to_string(k) + ".test|";
    list += a1 + "|" + a2 + "|" + b1 + "|" + c1 + "|~" + c2 + "\n||few.example^$image,domain=" + d2 + "|" + d1 + "\n";
    list += "||low.example^$image,domain=";
    for (std::size_t k = 0; k + 1 < low.size(); ++k) list += low[k] + "|";
    list += "f.test\n";
    const auto built = cb::Engine::from_lists({list});
    const auto back = cb::Engine::deserialize(built.serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(cb::Engine::from_lists({list}).serialize(), built.serialize()) << "a second build, under other seeds, writes the same bytes";
    for (const auto* e : {&built, &*back}) {
      auto from = [&](const char* url, const std::string& site) {
        return blocked(*e, url, ("https://www." + site + "/").c_str(), RequestType::image);
      };
      EXPECT_TRUE(from("https://x.example/a.png", a1)) << filler;
      EXPECT_TRUE(from("https://x.example/a.png", a2)) << filler;
      EXPECT_TRUE(from("https://x.example/a.png", b1)) << filler;
      EXPECT_FALSE(from("https://x.example/a.png", b2)) << filler;
      EXPECT_TRUE(from("https://x.example/a.png", c1)) << filler;
      EXPECT_FALSE(from("https://x.example/a.png", c2)) << filler;
      EXPECT_TRUE(from("https://few.example/a.png", d1)) << filler;
      EXPECT_TRUE(from("https://few.example/a.png", d2)) << filler;
      for (std::size_t k = 0; k + 1 < low.size(); ++k) EXPECT_TRUE(from("https://low.example/a.png", low[k])) << low[k];
      EXPECT_FALSE(from("https://low.example/a.png", low.back()));
    }
  }
}

// 16-byte texts that the standard library's own string hash (libstdc++'s
// 64-bit loop) gives one value, each a rule a list could hold: the loop mixes
// each 8-byte word w in as h = (h ^ f(w)) * mul with f(w) = shift_mix(w * mul)
// * mul, and f can be undone, so any first word fixes the second that lands
// on the state a chosen pair reached. The precondition below checks the
// formula against the library itself.
std::vector<std::string> standard_hash_collisions(std::size_t n) {
  constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ull;
  std::uint64_t inverse = mul;  // Newton's iteration doubles the correct bits each step
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto mix = [&](std::uint64_t w) { return shift_mix(w * mul) * mul; };
  const auto unmix = [&](std::uint64_t x) { return shift_mix(x * inverse) * inverse; };
  const auto word = [](std::string_view s) {
    std::uint64_t w;
    std::memcpy(&w, s.data(), 8);
    return w;
  };
  const std::uint64_t start = 0xc70f6907ull ^ (16 * mul);
  const std::uint64_t meet = ((start ^ mix(word("adbanner"))) * mul) ^ mix(word("-slot-01"));
  // Bytes a network rule may hold anywhere without meaning an option,
  // an anchor, a comment or a cosmetic rule.
  const auto plain = [](unsigned char c) {
    return c > 0x20 && c != 0x7f && std::string_view("$#!@[]|^*/\\,~&%=").find(static_cast<char>(c)) == std::string_view::npos;
  };
  std::vector<std::string> out;
  for (std::uint64_t k = 0; out.size() < n; ++k) {
    char first[9];
    std::snprintf(first, sizeof first, "ad%06llx", static_cast<unsigned long long>(k));
    const std::uint64_t second = unmix(meet ^ ((start ^ mix(word(first))) * mul));
    std::string text(first, 8);
    text.append(reinterpret_cast<const char*>(&second), 8);
    if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
      out.push_back(std::move(text));
  }
  return out;
}

// Texts from a list made to share one slot of the standard string hash
// spread over the build's tables as any others do, and a list of them
// builds as written: $badfilter switches off exactly its own rules.
TEST(ContentBlocking, ListTextsCannotBeMadeToCrowdOneSlot) {
  constexpr std::size_t kTexts = 20000;
  const auto texts = standard_hash_collisions(kTexts);
  const std::hash<std::string_view> standard;
  for (const auto& t : texts) ASSERT_EQ(standard(t), standard(texts[0])) << "the crafted texts share one standard hash";
  cb::detail::LineSet set;
  for (const auto& t : texts) set.insert(t);
  ASSERT_EQ(set.size(), kTexts);
  std::size_t crowd = 0;
  for (std::size_t b = 0; b < set.bucket_count(); ++b) crowd = std::max(crowd, set.bucket_size(b));
  EXPECT_LE(crowd, 16u) << "one slot of the line table holds that many of " << kTexts;

  std::string list;
  for (std::size_t k = 0; k < kTexts; ++k) {
    list += texts[k] + "\n";
    if (k % 2 == 0) list += texts[k] + "$badfilter\n";
  }
  const auto e = cb::Engine::from_lists({list});
  EXPECT_EQ(e.stats().network_rules, kTexts / 2);
  EXPECT_EQ(e.stats().ignored_lines, 0u);
}

// Every candidate a check looks at is counted, whether or not its pattern is
// then tried: many rules under one token show in the count, and no address,
// however it repeats that token or adds others, makes a check look at more
// than the lists hold.
TEST(ContentBlocking, TheWorkCountersCountEveryCandidate) {
  constexpr int kRules = 20000;
  std::string list;
  for (int k = 0; k < kRules; ++k) list += "/shared/$image,domain=site" + std::to_string(k) + ".test\n";
  const auto e = cb::Engine::from_lists({list});
  ASSERT_EQ(e.stats().network_rules, static_cast<std::size_t>(kRules));
  EXPECT_FALSE(blocked(e, "https://x.test/shared/a.png", "https://elsewhere.test/", RequestType::image));
  EXPECT_GE(cb::Engine::last_check_work().candidates, static_cast<std::uint64_t>(kRules));
  std::string url = "https://x.test/";
  for (int k = 0; k < 100; ++k) url += "t" + std::to_string(k) + "/";
  for (int k = 0; k < 5000; ++k) url += "shared/";
  EXPECT_TRUE(blocked(e, url.c_str(), "https://site7.test/", RequestType::image));
  EXPECT_LE(cb::Engine::last_check_work().candidates, 2u * kRules);
}

// A line longer than a rule can be is left out and said in its list's report.
TEST(ContentBlocking, LinesPastTheLineBoundAreReported) {
  const std::size_t bound = cb::ListReport::kMaxLine;
  const std::string at_bound = "||at.example^$image,domain=" + std::string(bound - 27 - 5, 'a') + ".test";
  ASSERT_EQ(at_bound.size(), bound);
  const std::string past = "||past.example^" + std::string(bound - 14, 'b');
  const std::string far_past = "||far.example^" + std::string(10 * bound, 'c');
  const auto e = cb::Engine::from_lists({at_bound + "\n" + past + "\n" + far_past + "\n||ok.example^\n"});
  ASSERT_EQ(e.stats().lists.size(), 1u);
  EXPECT_EQ(e.stats().lists[0].long_lines_left_out, 2u);
  EXPECT_EQ(e.stats().lists[0].first_long_line, past.substr(0, 80));
  EXPECT_EQ(e.stats().network_rules, 2u);
  EXPECT_TRUE(blocked(e, "https://ok.example/a.png", "https://site.test/", RequestType::image));
  EXPECT_FALSE(blocked(e, "https://past.example/a.png", "https://site.test/", RequestType::image));
}

// Rules with no whole token to file them under (wildcards on both sides of
// every word, /regex/ rules) are looked for together in one pass: each still
// keeps its own case, options and the order in which it was listed.
TEST(ContentBlocking, RulesWithoutWholeTokens) {
  const std::string list = R"(/zulu*raqu^
/Veda*Sync^$match-case
/^https?://[a-z]+\.rx\.example/Ad[0-9]/$match-case
/^https?://[a-z]+\.ri\.example/ad[0-9]/
/pix*opco^$image
@@/pix*opco^$domain=ok.example
/first*both^
/fir*both^
/event*luna^$third-party
/(alpha|gamma)trk[0-9]/
/\/café-ads\//
*$script,3p,domain=shorty.*|~ok.shorty.*
*$image,domain=pix.example|imgs.*
)";
  const auto e = cb::Engine::from_lists({list});
  struct Case {
    const char* url;
    const char* source;
    RequestType type;
    const char* filter;  // the deciding blocking rule, or null when allowed
  };
  const Case cases[] = {
      {"https://x.test/zuluhu/xraqu/", "https://s.test/", RequestType::script, "/zulu*raqu^"},
      {"https://X.TEST/ZULUHU/XRAQU?", "https://s.test/", RequestType::script, "/zulu*raqu^"},
      {"https://x.test/zuluhu/raquhunax", "https://s.test/", RequestType::script, nullptr},
      {"https://x.test/Vedas/Syncs/Sync?", "https://s.test/", RequestType::script, "/Veda*Sync^$match-case"},
      {"https://x.test/vedas/sync/", "https://s.test/", RequestType::script, nullptr},
      {"https://a.rx.example/Ad1/", "https://s.test/", RequestType::script,
       R"(/^https?://[a-z]+\.rx\.example/Ad[0-9]/$match-case)"},
      {"https://a.rx.example/ad1/", "https://s.test/", RequestType::script, nullptr},
      {"https://A.RI.EXAMPLE/AD1/", "https://s.test/", RequestType::script,
       R"(/^https?://[a-z]+\.ri\.example/ad[0-9]/)"},
      {"https://x.test/pixel/opcoq/opco/", "https://s.test/", RequestType::image, "/pix*opco^$image"},
      {"https://x.test/pixel/opco/", "https://s.test/", RequestType::script, nullptr},
      {"https://x.test/pixel/opco/", "https://ok.example/", RequestType::image, nullptr},
      {"https://x.test/first/both/", "https://s.test/", RequestType::script, "/first*both^"},
      {"https://x.test/events/luna/", "https://s.test/", RequestType::script, "/event*luna^$third-party"},
      {"https://x.test/events/luna/", "https://www.x.test/", RequestType::script, nullptr},
      // No one literal that every match holds: either branch matches.
      {"https://x.test/alphatrk1", "https://s.test/", RequestType::script, "/(alpha|gamma)trk[0-9]/"},
      {"https://x.test/GammaTrk2", "https://s.test/", RequestType::script, "/(alpha|gamma)trk[0-9]/"},
      {"https://x.test/betatrk3", "https://s.test/", RequestType::script, nullptr},
      // Rules of options alone for the pages of entities ("shorty.*").
      {"https://x.test/a.js", "https://www.shorty.co.uk/", RequestType::script, "*$script,3p,domain=shorty.*|~ok.shorty.*"},
      {"https://x.test/a.js", "https://shorty.de/", RequestType::script, "*$script,3p,domain=shorty.*|~ok.shorty.*"},
      {"https://x.test/a.js", "https://ok.shorty.com/", RequestType::script, nullptr},
      {"https://x.test/a.js", "https://shorty.com.evil.test/", RequestType::script, nullptr},
      {"https://x.test/a.js", "https://notshorty.com/", RequestType::script, nullptr},
      {"https://x.test/a.png", "https://imgs.net/", RequestType::image, "*$image,domain=pix.example|imgs.*"},
      {"https://x.test/a.png", "https://a.pix.example/", RequestType::image, "*$image,domain=pix.example|imgs.*"},
      // An address past ASCII is screened for the regex rules' literals as any other.
      {"https://x.ri.example/\xc3\xa9/ad7/", "https://s.test/", RequestType::script, nullptr},
      {"https://x.ri.example/ad7/\xc3\xa9", "https://s.test/", RequestType::script,
       R"(/^https?://[a-z]+\.ri\.example/ad[0-9]/)"},
      {"https://x.test/caf\xc3\xa9-ads/", "https://s.test/", RequestType::script, "/\\/caf\xc3\xa9-ads\\//"},
  };
  for (const auto& c : cases) {
    const auto d = e.check(c.url, c.source, c.type);
    ASSERT_TRUE(d.has_value()) << c.url;
    EXPECT_EQ(d->matched, c.filter != nullptr) << c.url << " from " << c.source;
    if (c.filter) EXPECT_EQ(d->filter, c.filter) << c.url;
  }
}

TEST(ContentBlocking, CosmeticRules) {
  const std::string list = R"(##.generic-ad
##.everywhere-but-shop
shop.example#@#.everywhere-but-shop
news.example##.news-ad
news.example,~sports.news.example##.news-ad-2
~quiet.example##.loud
news.example##body:has-text(Ad)
news.example##+js(set-constant, x, 1)
news.example#?#.proc
news.example##.x{}body{display:none
news.example##.y /* comment */
news.example##div[title="a}"]
news.example##a[href^="https://ads"]
@@||nogeneric.example^$generichide
@@||nothing.example^$elemhide
)";
  const auto e = cb::Engine::from_lists({list});
  auto sels = [&](const char* url) {
    auto v = e.cosmetic(url).hide_selectors;
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sels("https://www.news.example/a"),
            (V{".everywhere-but-shop", ".generic-ad", ".loud", ".news-ad", ".news-ad-2", "a[href^=\"https://ads\"]"}));
  EXPECT_EQ(sels("https://sports.news.example/"),
            (V{".everywhere-but-shop", ".generic-ad", ".loud", ".news-ad", "a[href^=\"https://ads\"]"}));
  EXPECT_EQ(sels("https://shop.example/"), (V{".generic-ad", ".loud"}));
  EXPECT_EQ(sels("https://quiet.example/"), (V{".everywhere-but-shop", ".generic-ad"}));
  EXPECT_EQ(sels("https://nogeneric.example/"), V{});
  EXPECT_TRUE(e.cosmetic("https://nogeneric.example/").generichide);
  EXPECT_EQ(sels("https://nothing.example/"), V{});
  // Procedural, scriptlet and unsafe rules are left out and reported, with the first of them.
  ASSERT_EQ(e.stats().lists.size(), 1u);
  EXPECT_EQ(e.stats().lists[0].cosmetic_left_out, 6u);
  EXPECT_EQ(e.stats().lists[0].first_cosmetic_left_out, "news.example##body:has-text(Ad)");
  EXPECT_TRUE(e.cosmetic("https://www.news.example/").script.empty());
}

TEST(ContentBlocking, SelectorsThatCouldInjectCssAreRefused) {
  for (const char* ok : {".a", "#b > c", "a[href*=\"x,y\"]", "div:not(.x)", "[style=\"min-height: 1px;\"]",
                         ".min-h-\\[90px\\]", "a[title='\\'']"})
    EXPECT_TRUE(cb::safe_selector(ok)) << ok;
  for (const char* bad : {"", ".a{}", ".a}body{x:y", ".a;", "a[", "a)", "a[x=\"]", ".a/*", "\\7d", "@import x",
                          "a[title='}']", ".a\\", "a[x=\"\\\"]"})
    EXPECT_FALSE(cb::safe_selector(bad)) << bad;
}

TEST(ContentBlocking, CacheRoundTripAndDamagedCaches) {
  const auto e = cb::Engine::from_lists({"||ads.example^\n@@||ads.example/ok\nnews.example##.ad\n"});
  const auto bytes = e.serialize();
  const auto back = cb::Engine::deserialize(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->serialize(), bytes);
  EXPECT_TRUE(blocked(*back, "https://ads.example/x", "https://s.test/", RequestType::script));
  EXPECT_FALSE(blocked(*back, "https://ads.example/ok", "https://s.test/", RequestType::script));
  EXPECT_EQ(back->cosmetic("https://news.example/").hide_selectors, std::vector<std::string>{".ad"});

  std::string flipped = bytes;
  flipped.back() ^= 1;
  std::string other_version = bytes;
  other_version[8] = 5;  // the format read into rules built at load: refused, so the lists are fetched again
  for (const std::string& damaged : {bytes.substr(0, bytes.size() - 1), bytes.substr(0, 10), std::string{},
                                     flipped, other_version, std::string("||ads.example^\n"), bytes + "x"})
    EXPECT_FALSE(cb::Engine::deserialize(damaged).has_value()) << damaged.size();

  // A cache made on purpose with a selector that would break out of its
  // style rule: the selector is never handed out, the sound ones still are.
  const auto two = cb::Engine::from_lists({"news.example##.ad-aa\nnews.example##.ad-bb\n"}).serialize();
  std::string payload = two.substr(28);
  const auto at = payload.find(".ad-aa");
  ASSERT_NE(at, std::string::npos);
  payload.replace(at, 6, ".a}b{c");
  const auto forged = cb::Engine::deserialize(cb::seal_cache_payload(payload));
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->cosmetic("https://news.example/").hide_selectors, std::vector<std::string>{".ad-bb"});
}

// The cache is read where it lies, so every offset and count in it is outside
// input: a payload altered in any one byte, or cut at any length, and sealed
// again (so the hash holds) is refused or answers without reading outside
// what it holds (the sanitized build sees any such read).
TEST(ContentBlocking, CacheReadInPlaceSurvivesEveryAlteredByteAndEveryCut) {
  const auto e = cb::Engine::from_lists({
      "||ads.example^$script,third-party\n"
      "/banner/*/img^\n"
      "/track[0-9]+\\.gif/\n"
      "/^https:\\/\\/x[a-z]\\.example\\//\n"
      "*$script,3p,denyallow=cdn.example,domain=a.example|b.example\n"
      "*$image,domain=shop.*\n"
      "||t.example^$domain=a.example|b.example|c.example|d.example|e.example|f.example|~g.a.example|shop.*\n"
      "@@||ads.example/ok$script\n"
      "@@||news.example^$generichide\n"
      "news.example,~m.news.example##.ad\n"
      "##.banner\n"
      "news.example#@#.banner\n"});
  const std::string payload = e.serialize().substr(28);
  auto exercise = [](const cb::Engine& engine) {
    for (const char* url : {"https://ads.example/x.js", "https://ads.example/ok", "https://q.example/banner/a/img.png",
                            "https://q.example/track42.gif", "https://xb.example/", "https://t.example/p"})
      (void)engine.check(url, "https://www.a.example/", RequestType::script);
    (void)engine.check("https://i.example/p.png", "https://shop.co.uk/", RequestType::image);
    for (const auto& s : engine.cosmetic("https://news.example/").hide_selectors) EXPECT_TRUE(cb::safe_selector(s));
  };
  std::size_t refused = 0;
  for (std::size_t at = 0; at < payload.size(); ++at) {
    for (char value : {'\xff', '\x02'}) {
      std::string altered = payload;
      if (altered[at] == value) continue;
      altered[at] = value;
      const auto engine = cb::Engine::deserialize(cb::seal_cache_payload(altered));
      if (!engine) {
        ++refused;
        continue;
      }
      exercise(*engine);
    }
  }
  EXPECT_GT(refused, 0u);  // counts and offsets pointing outside what they index
  for (std::size_t size = 0; size < payload.size(); ++size)
    EXPECT_FALSE(cb::Engine::deserialize(cb::seal_cache_payload(payload.substr(0, size))).has_value()) << size;
}

// Invariant: whatever another program does to a cache file after it was
// loaded (rewrites any part of it in place, with garbage or with another
// engine's cache, truncates it to any length, at any moment), the host never
// faults and the engine answers as it did at load; a load made meanwhile
// either refuses or answers as one whole cache did. 200 changes at random
// moments (a seeded generator), with checks and loads running throughout.
TEST(ContentBlocking, ACacheFileChangedInPlaceAfterLoadNeverReachesTheEngine) {
  const auto lists_of = [](const std::string& host) {
    std::string list;
    for (int i = 0; i < 3000; ++i) list += "||" + host + std::to_string(i) + ".example^$script\n";
    list += "news.example##." + host + "-ad\n";
    return list;
  };
  const auto a = cb::Engine::from_lists({lists_of("aa")});
  const auto b = cb::Engine::from_lists({lists_of("bb")});
  const auto a_bytes = a.serialize();
  const auto b_bytes = b.serialize();
  ASSERT_GT(a_bytes.size(), 16384u);  // several pages, so a cut can fall between them
  std::vector<std::string> urls;
  for (int i = 0; i < 3000; i += 97) {
    urls.push_back("https://aa" + std::to_string(i) + ".example/x.js");
    urls.push_back("https://bb" + std::to_string(i) + ".example/x.js");
  }
  // What an engine answers, as one text.
  const auto answers = [&](const cb::Engine& e) {
    std::string out;
    for (const auto& url : urls) out += blocked(e, url.c_str(), "https://s.test/", RequestType::script) ? '1' : '0';
    for (const auto& s : e.cosmetic("https://news.example/").hide_selectors) out += s;
    return out;
  };
  const auto a_answers = answers(a);
  const auto b_answers = answers(b);
  ASSERT_NE(a_answers, b_answers);

  const auto path = std::filesystem::temp_directory_path() / ("vorn-cb-inplace-" + std::to_string(::getpid()) + ".bin");
  const auto write_all = [&](int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
      const auto n = ::pwrite(fd, bytes.data(), bytes.size(), at);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  };
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    write_all(fd, a_bytes, 0);
    ::close(fd);
  }
  const auto loaded = cb::Engine::load_file(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(answers(*loaded), a_answers);

  std::atomic<bool> done{false};
  std::atomic<int> loads_refused{0};
  std::atomic<int> loads_whole{0};
  std::atomic<int> loads_wrong{0};
  std::thread loader([&] {
    while (!done.load()) {
      const auto again = cb::Engine::load_file(path);
      if (!again) {
        ++loads_refused;
        continue;
      }
      const auto got = answers(*again);
      (got == a_answers || got == b_answers ? loads_whole : loads_wrong)++;
    }
  });
  std::thread changer([&] {
    std::mt19937 random(94);
    const std::string garbage(a_bytes.size(), '\xA5');
    for (int change = 0; change < 200; ++change) {
      for (auto spin = random() % 20000; spin > 0; --spin) std::this_thread::yield();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // in place: never a new file
      if (fd < 0) continue;
      const auto size = static_cast<off_t>(a_bytes.size());
      switch (change % 4) {
        case 0:  // truncated to any length, then written back whole
          (void)::ftruncate(fd, static_cast<off_t>(random() % static_cast<std::uint32_t>(size)));
          write_all(fd, change % 8 == 0 ? a_bytes : b_bytes, 0);
          break;
        case 1:  // a stretch overwritten with garbage
        {
          const auto at = static_cast<off_t>(random() % static_cast<std::uint32_t>(size));
          write_all(fd, std::string_view(garbage).substr(0, static_cast<std::size_t>(size - at)), at);
          break;
        }
        case 2:  // another engine's cache copied over it (cp, rsync --inplace)
          write_all(fd, b_bytes, 0);
          (void)::ftruncate(fd, static_cast<off_t>(b_bytes.size()));
          break;
        case 3:  // emptied
          (void)::ftruncate(fd, 0);
          break;
      }
      ::close(fd);
    }
    done = true;
  });
  std::size_t checks = 0;
  while (!done.load()) {
    ASSERT_EQ(answers(*loaded), a_answers) << "after " << checks << " checks";
    ++checks;
  }
  changer.join();
  loader.join();
  EXPECT_EQ(answers(*loaded), a_answers);
  EXPECT_EQ(loads_wrong.load(), 0);
  EXPECT_GT(checks, 0u);
  std::filesystem::remove(path);
  std::cerr << checks << " checks; loads meanwhile: " << loads_whole.load() << " whole, " << loads_refused.load()
            << " refused\n";
}

// A cache of many megabytes is read into memory mapped for it alone (in
// huge pages where the system has them): it loads to the same engine, from
// its file or from bytes, and what is done to the file after the load,
// overwritten in place or cut short, never reaches the engine.
TEST(ContentBlocking, ALargeCacheLoadsIntoMemoryOfItsOwn) {
  std::string list;
  for (int i = 0; i < 60000; ++i) list += "||big" + std::to_string(i) + ".example^$script\n";
  list += "news.example##.big-ad\n";
  const auto built = cb::Engine::from_lists({list});
  const auto bytes = built.serialize();
  ASSERT_GT(bytes.size(), 4u << 20);  // well past the size mapped on its own
  ASSERT_NE(bytes.size() % (2u << 20), 0u);  // so the mapping is longer than the bytes
  const auto path = std::filesystem::temp_directory_path() / ("vorn-cb-large-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  auto answers = [](const cb::Engine& e) {
    std::string out;
    for (int i = 0; i < 60000; i += 599)
      out += blocked(e, ("https://big" + std::to_string(i) + ".example/a.js").c_str(), "https://s.test/",
                     RequestType::script)
                 ? '1'
                 : '0';
    out += blocked(e, "https://big60000.example/a.js", "https://s.test/", RequestType::script) ? '1' : '0';
    for (const auto& s : e.cosmetic("https://news.example/").hide_selectors) out += s;
    return out;
  };
  const auto expected = answers(built);
  ASSERT_EQ(expected, std::string(101, '1') + "0.big-ad");

  auto from_file = cb::Engine::load_file(path);
  const auto from_bytes = cb::Engine::deserialize(bytes);
  ASSERT_TRUE(from_file.has_value());
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_EQ(from_file->serialize(), bytes);
  EXPECT_EQ(answers(*from_bytes), expected);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string garbage(bytes.size(), '\xA5');
    EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
    EXPECT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
  }
  EXPECT_EQ(answers(*from_file), expected);
  EXPECT_FALSE(cb::Engine::load_file(path).has_value());
  // Moved, the memory goes with the engine.
  cb::Engine moved = std::move(*from_file);
  from_file.reset();
  EXPECT_EQ(answers(moved), expected);
  std::filesystem::remove(path);
}

// The memory of a large cache is faulted in all at once as it is mapped, in
// huge pages where the system gives them and in small ones where it does
// not: whether the huge-page hint is answered with success says nothing of
// that (it is, with huge pages switched off), so nothing waits on it. At the
// size mapped on its own, past it, and ten times past it, with huge pages
// allowed and switched off for the process.
TEST(ContentBlocking, MemoryOfALargeCacheIsFaultedInAtOnce) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  {
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool populates = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, page);
    if (!populates) GTEST_SKIP() << "this kernel cannot fault a mapping in on request (before Linux 5.14)";
  }
  auto resident = [&](char* at, std::size_t size) {
    std::vector<unsigned char> in((size + page - 1) / page);
    if (::mincore(at, size, in.data()) != 0) return std::size_t{0};
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
  };
  struct AllowHugePagesAgain {
    ~AllowHugePagesAgain() { ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
  } allow_again;
  for (const bool huge_pages_off : {false, true}) {
    ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, huge_pages_off ? 1 : 0, 0, 0, 0), 0);
    for (const std::size_t size : {std::size_t{2} << 20, (std::size_t{2} << 20) + 1, (std::size_t{20} << 20) + 1}) {
      SCOPED_TRACE(std::to_string(size) + (huge_pages_off ? " huge pages off" : ""));
      auto storage = cb::detail::Storage::of_size(size);
      ASSERT_TRUE(storage.has_value());
      EXPECT_EQ(resident(storage->data(), size), (size + page - 1) / page);
    }
  }
}
