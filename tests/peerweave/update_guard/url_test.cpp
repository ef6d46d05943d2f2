// The http(s) URL module against Node's WHATWG URL implementation.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/url.h>

namespace vorn::core {
namespace {

// Node's answer for each input: the href, or null where it throws or the
// scheme is not http(s).
std::vector<nlohmann::json> node_hrefs(const std::vector<std::string>& inputs) {
  const std::string path = "/tmp/guard-url-cases-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << nlohmann::json(inputs).dump();
  const std::string script =
      "const c=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(c.map(s=>{try{const u=new URL(s);"
      "return (u.protocol==='http:'||u.protocol==='https:')?u.href:null}catch(e){return null}})))";
  const std::string command = "node -e \"" + script + "\" " + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  std::remove(path.c_str());
  return nlohmann::json::parse(out).get<std::vector<nlohmann::json>>();
}

TEST(Url, SerializesAsNodeDoes) {
  const std::vector<std::string> inputs = {
      "https://mirror.example/releases/latest.json",
      "HTTPS://Mirror.Example:443/a/../b/./c?q=a b#f",
      "https://mirror.example:8443/x?y=1",
      "http://h.example:80/",
      "https://user:pw@h.example/p",
      "https://user@h.example/p",
      "https://:@h.example/p",
      "https://h.example",
      "https:h.example/x",
      "https:///h.example/x",
      "https://h.example\\a\\b",
      "  https://h.example/\t\na  ",
      "https://h.example/%2e%2E/x/%2e/y",
      "https://h.example/a b<c>\"d`{e}",
      "https://h.example/?a'b\"c<d>",
      "https://h.example/#a b`c",
      "https://h.example/é",
      "https://H%41.example/",
      "https://127.1/",
      "https://0x7f.0.0.1:99/",
      "https://[::1]:8443/",
      "https://[2001:DB8:0:0:0:0:0:1]/",
      "https://256.0.0.1/",
      "https://h.example:65536/",
      "https://h.example:x/",
      "https://ex ample/",
      "ftp://h.example/",
      "https://",
      "//h.example/",
      "https://h.example/a/b/../../..",
      "https://h.example/chain/7/keys.json",
  };
  const auto expected = node_hrefs(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto parsed = parse_url(inputs[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(parsed) << inputs[i] << " -> " << (parsed ? parsed->text() : "");
    } else {
      ASSERT_TRUE(parsed) << inputs[i];
      EXPECT_EQ(parsed->text(), expected[i].get<std::string>()) << inputs[i];
    }
  }
}

TEST(Url, ResolvesRelativeReferences) {
  const auto base = parse_url("https://h.example:8443/beacons/latest.json?q=1#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolve_url(*base, "chain/")->text(), "https://h.example:8443/beacons/chain/");
  EXPECT_EQ(resolve_url(*base, "../x")->text(), "https://h.example:8443/x");
  EXPECT_EQ(resolve_url(*base, "/root")->text(), "https://h.example:8443/root");
  EXPECT_EQ(resolve_url(*base, "?z")->text(), "https://h.example:8443/beacons/latest.json?z");
  EXPECT_EQ(resolve_url(*base, "https://other.example/")->text(), "https://other.example/");
  EXPECT_TRUE(parse_url("https://a.example/")->same_origin(*parse_url("https://a.example:443/x")));
  EXPECT_FALSE(parse_url("https://a.example/")->same_origin(*parse_url("https://a.example:444/x")));
}

} // namespace
} // namespace vorn::core
