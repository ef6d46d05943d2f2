// The URL parser and the form codec against Node's URL and URLSearchParams:
// the test writes the cases, Node answers, and both must agree exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "vorn/core/whatwg_url.h"

namespace whatwg = vorn::core::whatwg;

namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

const std::vector<std::pair<std::string, const char*>> kUrls = {
    {"https://Example.COM", nullptr},
    {"http://example.com:80/a/./b/../c?x=1#f", nullptr},
    {"https://example.com:443/", nullptr},
    {"HTTP://EXAMPLE.com:8080", nullptr},
    {"  https://example.com/ a b \t\n", nullptr},
    {"https://user:p@ss@example.com/", nullptr},
    {"https://user@example.com", nullptr},
    {"https://:pw@example.com", nullptr},
    {"https://@example.com", nullptr},
    {"https://example.com\\path\\to", nullptr},
    {"https://[::1]:3000/", nullptr},
    {"http://[2001:db8:0:0:1:0:0:1]/", nullptr},
    {"http://[::ffff:192.168.0.1]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8]/", nullptr},
    {"http://[1::]/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"http://[:1]/", nullptr},
    {"http://0x7f.1/", nullptr},
    {"http://017700000001/", nullptr},
    {"http://4294967295/", nullptr},
    {"http://4294967296/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://1.2.3.09/", nullptr},
    {"http://example.com./", nullptr},
    {"http://bücher.example/", nullptr},
    {"http://xn--bcher-kva.example/", nullptr},
    {"http://EXAMPLE.%63om/", nullptr},
    {"http://exa mple.com/", nullptr},
    {"http://exa%20mple.com/", nullptr},
    {"http://a<b/", nullptr},
    {"http:///example.com/", nullptr},
    {"http:example.com/", nullptr},
    {"https://", nullptr},
    {"https://example.com:65536/", nullptr},
    {"https://example.com:12a/", nullptr},
    {"https://example.com/ä?ä=ü#ö", nullptr},
    {"https://example.com/\"<>`{}|^?\"<>'`#\"<>`{}", nullptr},
    {"https://example.com/%2e/%2E%2e/x", nullptr},
    {"https://example.com/a/..", nullptr},
    {"https://example.com?q", nullptr},
    {"https://example.com#", nullptr},
    {"mailto:someone@example.com", nullptr},
    {"javascript:alert(1)", nullptr},
    {"JavaScript:alert(1)", nullptr},
    {"data:text/html,<b>x</b>", nullptr},
    {"about:blank", nullptr},
    {"blob:https://example.com/uuid", nullptr},
    {"foo://Host.Example/p?q'#f", nullptr},
    {"foo://ho st/", nullptr},
    {"foo:/a/../b", nullptr},
    {"foo:////x", nullptr},
    {"web+app:x y ?z", nullptr},
    {"file:///tmp/a b", nullptr},
    {"file://localhost/etc", nullptr},
    {"file:///C|/x", nullptr},
    {"file://host/share", nullptr},
    {"ws://example.com:80/", nullptr},
    {"wss://example.com:443/chat", nullptr},
    {"ftp://example.com:21/", nullptr},
    {"example.com", nullptr},
    {"", nullptr},
    {"HTTPS://H", nullptr},
    {"https://HTTPS://H", nullptr},
    {"https://ex\u0000ample.com/", nullptr},
    {"https://ex%00ample.com/", nullptr},
    {"/b?c#d", "https://example.com/a/x"},
    {"b/../c", "https://example.com/a/x"},
    {"//other.example/p", "https://example.com/a"},
    {"?q=2", "https://example.com/a?q=1#f"},
    {"#top", "https://example.com/a?q=1#f"},
    {"", "https://example.com/a?q=1#f"},
    {"../../../../x", "https://example.com/a/b"},
    {"\\\\h\\p", "https://example.com/a"},
    {"https:rel", "https://example.com/a/b"},
    {"#x", "mailto:a@b"},
    {"y", "mailto:a@b"},
    {"z", "foo://h/a/b"},
    {"C:/x", "file:///D:/y"},
    {"..", "file:///C:/"},
};

const std::vector<std::string> kForms = {
    "a=1&b=2",       "a=1&&b=&=c&d",       "+%20+=x+y",       "%zz=%4",  "utm_source=n&id=4",
    "k=%E2%82%AC&k=€", "a=%FF",            "=",               "",        "a==b=c",
    "x=1+1%2B2",     "name=ä ö&emoji=😀",  "a*b-c.d_e=~!'()", "%26=%3D",
};

// Answers the URL Standard has changed since the vendored web-platform-tests
// snapshot and Node's parser were made: `^` now belongs to the path
// percent-encode set, and a space ending an opaque path before a query or
// fragment is written as %20.
const std::map<std::string, std::string>& changed_since_snapshot() {
  static const std::map<std::string, std::string> changed{
      {R"(foo://host/ !"$%&'()*+,-./:;<=>@[\]^_`{|}~)", R"(foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\]%5E_%60%7B|%7D~)"},
      {R"(wss://host/ !"$%&'()*+,-./:;<=>@[\]^_`{|}~)", R"(wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~)"},
      {R"(https://example.com/"<>`{}|^?"<>'`#"<>`{})", R"(https://example.com/%22%3C%3E%60%7B%7D|%5E?%22%3C%3E%27`#%22%3C%3E%60{})"},
      {"web+app:x y ?z", "web+app:x y%20?z"},
  };
  return changed;
}

} // namespace

TEST(WhatwgUrl, AgreesWithNode) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-url-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json cases;
  cases["urls"] = nlohmann::json::array();
  for (const auto& [input, base] : kUrls)
    cases["urls"].push_back({input, base ? nlohmann::json(base) : nlohmann::json(nullptr)});
  cases["forms"] = kForms;
  std::ofstream(dir / "cases.json") << cases.dump();
  const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/mini_browser/url_oracle.js";
  const auto answer = nlohmann::json::parse(run_capture("node " + script + " " + (dir / "cases.json").string()));
  std::filesystem::remove_all(dir);

  for (std::size_t i = 0; i < kUrls.size(); ++i) {
    const auto& [input, base_text] = kUrls[i];
    std::optional<whatwg::Url> base;
    if (base_text) base = *whatwg::parse(base_text);
    const auto ours = whatwg::parse(input, base ? &*base : nullptr);
    const auto& node = answer["urls"][i];
    if (node.is_null()) {
      EXPECT_FALSE(ours.has_value()) << "input " << input << " gave " << ours.value().href();
    } else {
      ASSERT_TRUE(ours.has_value()) << "input " << input << ": " << ours.error();
      const auto changed = changed_since_snapshot().find(input);
      const std::string expected = changed != changed_since_snapshot().end() ? changed->second : node.get<std::string>();
      EXPECT_EQ(ours.value().href(), expected) << "input " << input;
      // Serialising is a fixed point.
      EXPECT_EQ(whatwg::parse(ours.value().href()).value().href(), ours.value().href());
    }
  }
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    const auto pairs = whatwg::form_urlencoded_parse(kForms[i]);
    const auto& node = answer["forms"][i];
    whatwg::FormPairs expected;
    for (const auto& p : node["pairs"]) expected.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    EXPECT_EQ(pairs, expected) << "form " << kForms[i];
    EXPECT_EQ(whatwg::form_urlencoded_serialize(pairs), node["serialised"].get<std::string>()) << "form " << kForms[i];
  }
}

TEST(WhatwgUrl, SchemeUpgradeDropsTheNewDefaultPort) {
  auto url = *whatwg::parse("http://example.com:443/x");
  ASSERT_TRUE(url.set_scheme("https"));
  EXPECT_EQ(url.href(), "https://example.com/x");
  auto opaque = *whatwg::parse("mailto:x");
  EXPECT_FALSE(opaque.set_scheme("https"));
}

// The cases are JavaScript strings, some with lone surrogates, which a page's
// string becomes as text: U+FFFD. JSON readers refuse them as escapes.
std::string lone_surrogates_replaced(const std::string& text) {
  const auto unit = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return std::stoi(text.substr(at + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const int u = unit(i);
    if (u < 0) {  // another escape: copied whole
      out += text.substr(i, 2);
      ++i;
      continue;
    }
    const int next = unit(i + 6);
    if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 11;
    } else {
      out += (u >= 0xD800 && u <= 0xDFFF) ? "\\uFFFD" : text.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

// web-platform-tests' URL cases: every address parses to the same href, and
// every one marked a failure is refused.
TEST(WhatwgUrl, AgreesWithTheWebPlatformTests) {
  const auto path = std::filesystem::path(std::getenv("VORN_SOURCE_DIR")) / "tests/conformance/wpt-url/urltestdata.json";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto cases = nlohmann::json::parse(lone_surrogates_replaced(text));
  std::size_t checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // a comment
    ++checked;
    const std::string input = c["input"].get<std::string>();
    std::optional<whatwg::Url> base;
    if (c.contains("base") && c["base"].is_string()) {
      auto parsed_base = whatwg::parse(c["base"].get<std::string>());
      ASSERT_TRUE(parsed_base) << "base " << c["base"];
      base = *parsed_base;
    }
    const auto ours = whatwg::parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(ours.has_value()) << "input " << input << " gave " << ours.value().href();
    } else {
      ASSERT_TRUE(ours.has_value()) << "input " << input << ": " << ours.error();
      const auto changed = changed_since_snapshot().find(input);
      const std::string expected = changed != changed_since_snapshot().end() ? changed->second : c["href"].get<std::string>();
      EXPECT_EQ(ours.value().href(), expected) << "input " << input;
    }
  }
  EXPECT_EQ(checked, 601u);
}

// The two newer rules, and that each address reads back as itself: a space
// that ends an opaque path before a query or fragment is written as %20 (a
// bare one would be lost as trailing), and `^` in a path is escaped.
TEST(WhatwgUrl, OpaquePathSpacesBeforeAQueryOrFragmentAndCaretsInPaths) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
      {"non-special:opaque  #hi", "non-special:opaque %20#hi"},
      {"non-special:opaque\t ?hi", "non-special:opaque%20?hi"},
      {"data:space  ?test#frag", "data:space %20?test#frag"},
      {"javascript:a b?c", "javascript:a b?c"},
      {"non-special:opaque  ", "non-special:opaque"},
      {"foo://host/^", "foo://host/%5E"},
      {"https://host/a^b?c^d#e^f", "https://host/a%5Eb?c^d#e^f"},
      {"file:///^", "file:///%5E"},
      {"foo:/^", "foo:/%5E"},
  };
  for (const auto& [input, href] : cases) {
    const auto once = whatwg::parse(input);
    ASSERT_TRUE(once) << input << ": " << once.error();
    EXPECT_EQ(once.value().href(), href) << input;
    const auto again = whatwg::parse(once.value().href());
    ASSERT_TRUE(again) << href;
    EXPECT_EQ(again.value().href(), href) << "does not read back as itself";
  }
}

TEST(WhatwgUrl, HostsGoThroughUts46) {
  EXPECT_EQ(whatwg::parse("https://%e2%98%83").value().href(), "https://xn--n3h/");
  EXPECT_EQ(whatwg::parse("http://Bücher.EXAMPLE/").value().href(), "http://xn--bcher-kva.example/");
  EXPECT_EQ(whatwg::parse("http://faß.de/").value().href(), "http://xn--fa-hia.de/");  // non-transitional
  EXPECT_TRUE(whatwg::parse("http://-\u00fc-.example/").has_value());  // no hyphen checks
  EXPECT_FALSE(whatwg::parse("http://a.b.c.xn--pokxncvks").has_value());  // punycode that decodes to nothing valid
  EXPECT_FALSE(whatwg::parse("http://xn--a.example/").has_value());
}
