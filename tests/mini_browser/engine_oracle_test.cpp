// Our engine beside an independent one (@ghostery/adblocker, run by Node) on
// the real lists Debian's uBlock Origin package ships and a corpus of
// requests and pages drawn from those lists. Decisions and hide-selector sets
// must agree, except for the rule classes listed under kKnownDifferences.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vorn/content_blocking/engine.h"

namespace cb = vorn::content_blocking;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

struct Corpus {
  std::vector<std::array<std::string, 3>> requests;
  std::vector<std::string> pages;
};

// Requests: hosts named by "||host^" rules and URLs built from plain path
// rules, each from a few pages and with several types; benign requests too.
Corpus make_corpus(const std::vector<std::string>& lists) {
  Corpus c;
  const char* sources[] = {"https://www.example.com/article", "https://news.example.org/", ""};
  const char* types[] = {"script", "image", "xmlhttprequest", "document", "stylesheet", "subdocument"};
  std::set<std::string> hosts;
  std::size_t n = 0;
  for (const auto& text : lists) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++n;
      const bool room = c.requests.size() < 6000;
      if (room && line.rfind("||", 0) == 0 && n % 5 == 0) {
        const auto end = line.find_first_of("^/$*|", 2);
        const auto host = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        if (host.find('.') == std::string::npos || !hosts.insert(host).second) continue;
        const auto rest = end != std::string::npos && line[end] == '/' ? line.substr(end, line.find_first_of("^$*|", end) - end) : "/x.js";
        c.requests.push_back({"https://" + host + rest, sources[n % 3], types[n % 6]});
      } else if (room && line.size() > 3 && line[0] == '/' && n % 3 == 0 &&
                 line.find_first_of("$*^|#@[]\\") == std::string::npos && line.back() != '/') {
        c.requests.push_back({"https://cdn.site" + std::to_string(n % 50) + ".com" + line, sources[n % 3], types[n % 6]});
      } else if (line.find("##") != std::string::npos && line.find("#@#") == std::string::npos && n % 4 == 0 && line[0] != '#' && line[0] != '~' &&
                 c.pages.size() < 400) {
        const auto domain = line.substr(0, std::min(line.find("##"), line.find(',')));
        if (domain.find_first_of("*/~") == std::string::npos) c.pages.push_back("https://" + domain + "/");
      }
    }
  }
  const char* benign[] = {"https://www.example.com/", "https://www.example.com/static/app.js",
                          "https://cdn.jsdelivr.net/npm/lib@1/dist/lib.min.js", "https://fonts.example.org/a.woff2",
                          "https://api.example.com/v1/items?id=4", "https://images.example.net/photo/1.jpg"};
  for (const char* url : benign)
    for (const char* type : types) c.requests.push_back({url, sources[0], type});
  return c;
}

// Known differences, left out of the comparison:
// - cosmetic rules with :style(…) or other style injection: we hide nothing
//   for them (no list text goes into a style sheet but a checked selector);
// - generic rules: the other engine injects only the part of them that it
//   cannot index by class or id, so only the page-specific sets are compared
//   (our page-specific set, and the other's set for the page, each less the
//   other's set for a page that no rule names).
constexpr const char* kNeutralPage = "https://neutral-page.invalid/";

std::set<std::string> without(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

} // namespace

TEST(EngineOracle, AgreesWithGhosteryAdblockerOnRealLists) {
  const char* dir_env = std::getenv("VORN_CB_ORACLE_DIR");
  ASSERT_NE(dir_env, nullptr);
  const fs::path dir = dir_env;
  ASSERT_TRUE(fs::exists(dir / "node_modules/@ghostery/adblocker")) << "the oracle is not installed";
  const std::vector<std::string> names = {"easylist.txt", "easyprivacy.txt", "ubo-filters.txt", "ubo-privacy.txt",
                                          "ubo-quick-fixes.txt", "ubo-unbreak.txt"};
  std::vector<std::string> texts;
  nlohmann::json input;
  for (const auto& name : names) {
    texts.push_back(slurp(dir / "lists" / name));
    ASSERT_FALSE(texts.back().empty()) << name;
    input["lists"].push_back((dir / "lists" / name).string());
  }
  const auto corpus = make_corpus(texts);
  ASSERT_GE(corpus.requests.size(), 1000u);
  ASSERT_GE(corpus.pages.size(), 50u);
  for (const auto& r : corpus.requests) input["requests"].push_back(r);
  input["pages"] = corpus.pages;
  // A page no rule names: what both give there is the generic part.
  input["pages"].push_back(kNeutralPage);
  const auto in_path = dir / ("corpus-" + std::to_string(getpid()) + ".json");
  std::ofstream(in_path) << input.dump();
  const auto raw = run_capture("node " + (dir / "oracle.js").string() + " " + in_path.string());
  fs::remove(in_path);
  const auto answer = nlohmann::json::parse(raw);

  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto engine = cb::Engine::from_lists(views);

  std::size_t disagreements = 0;
  std::ostringstream report;
  for (std::size_t i = 0; i < corpus.requests.size(); ++i) {
    const auto& [url, source, type] = corpus.requests[i];
    const auto d = engine.check(url, source, *cb::request_type_from_name(type));
    const bool ours = d && d->matched;
    const bool theirs = answer["blocked"][i].get<bool>();
    if (ours != theirs) {
      ++disagreements;
      if (disagreements <= 40)
        report << (ours ? "we block " : "they block ") << url << " from '" << source << "' as " << type
               << " ours=" << (d ? d->filter : "-") << " theirs=" << answer["filters"][i].get<std::string>() << "\n";
    }
  }
  std::size_t hide_diff = 0;
  std::ostringstream hide_report;
  auto ours_at = [&](const std::string& page) {
    const auto v = engine.cosmetic(page, false).hide_selectors;
    return std::set<std::string>(v.begin(), v.end());
  };
  auto theirs_at = [&](std::size_t i) {
    std::set<std::string> out;
    for (const auto& s : answer["hide"][i])
      if (s.get<std::string>().find('{') == std::string::npos) out.insert(s.get<std::string>());
    return out;
  };
  const auto theirs_generic = theirs_at(corpus.pages.size());
  for (std::size_t i = 0; i < corpus.pages.size(); ++i) {
    const auto ours = without(ours_at(corpus.pages[i]), theirs_generic);
    const auto theirs = without(theirs_at(i), theirs_generic);
    std::vector<std::string> only_ours, only_theirs;
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
    if (!only_ours.empty() || !only_theirs.empty()) {
      ++hide_diff;
      if (hide_diff <= 20)
        hide_report << corpus.pages[i] << " only ours: " << nlohmann::json(only_ours).dump()
                    << " only theirs: " << nlohmann::json(only_theirs).dump() << "\n";
    }
  }
  std::cerr << "requests " << corpus.requests.size() << ", decisions differing " << disagreements << "\n"
            << report.str() << "pages " << corpus.pages.size() << ", hide sets differing " << hide_diff << "\n"
            << hide_report.str();
  EXPECT_EQ(disagreements, 0u);
  EXPECT_EQ(hide_diff, 0u);
}
