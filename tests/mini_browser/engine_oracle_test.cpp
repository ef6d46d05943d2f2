// Our engine beside an independent one (@ghostery/adblocker, run by Node) on
// generated lists covering every rule class we support (lists/gen_lists.py)
// and a corpus of requests and pages drawn from the same hosts. Decisions and
// hide-selector sets must agree, except for the rule classes listed under
// "Known differences". oracle.js runs the other engine with its rule fusing
// off (fused rules escape $badfilter there), names frames "sub_frame" and asks
// about top-level documents as a browser does about a "main_frame".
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

// The generated corpus: requests built from the lists' own rules (with fitting
// and unfitting sources and types), benign requests, and pages of the sites
// the cosmetic rules name.
Corpus load_corpus(const fs::path& path) {
  const auto j = nlohmann::json::parse(slurp(path));
  Corpus c;
  for (const auto& r : j["requests"]) c.requests.push_back({r[0], r[1], r[2]});
  for (const auto& p : j["pages"]) c.pages.push_back(p);
  return c;
}

// Known differences, left out of the comparison:
// - host-file lines ("0.0.0.0 host"): the other engine reads no host files,
//   so it gets them as the "||host^" rules they stand for;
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

TEST(EngineOracle, AgreesWithGhosteryAdblockerOnGeneratedLists) {
  const char* dir_env = std::getenv("VORN_CB_ORACLE_DIR");
  ASSERT_NE(dir_env, nullptr);
  const fs::path dir = dir_env;
  ASSERT_TRUE(fs::exists(dir / "node_modules/@ghostery/adblocker")) << "the oracle is not installed";
  const std::vector<std::string> names = {"oracle-network.txt", "oracle-cosmetic.txt", "oracle-hosts.txt"};
  std::vector<std::string> texts;
  nlohmann::json input;
  for (const auto& name : names) {
    texts.push_back(slurp(dir / "lists" / name));
    ASSERT_FALSE(texts.back().empty()) << name;
    if (name != "oracle-hosts.txt") input["lists"].push_back((dir / "lists" / name).string());
  }
  input["lists"].push_back((dir / "lists" / "oracle-hosts-as-rules.txt").string());
  const auto corpus = load_corpus(dir / "lists" / "oracle-corpus.json");
  ASSERT_GE(corpus.requests.size(), 5000u);
  ASSERT_GE(corpus.pages.size(), 1000u);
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

  std::size_t disagreements = 0, blocked = 0, saved = 0;
  std::ostringstream report;
  for (std::size_t i = 0; i < corpus.requests.size(); ++i) {
    const auto& [url, source, type] = corpus.requests[i];
    const auto d = engine.check(url, source, *cb::request_type_from_name(type));
    const bool ours = d && d->matched;
    const bool theirs = answer["blocked"][i].get<bool>();
    blocked += ours;
    saved += d && d->exception;
    if (ours != theirs) {
      ++disagreements;
      if (disagreements <= 40)
        report << (ours ? "we block " : "they block ") << url << " from '" << source << "' as " << type
               << " ours=" << (d ? d->filter : std::string_view("-")) << " theirs=" << answer["filters"][i].get<std::string>() << "\n";
    }
  }
  std::size_t hide_diff = 0, pages_hiding = 0;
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
    pages_hiding += !ours.empty();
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
  std::cerr << "requests " << corpus.requests.size() << " (blocked " << blocked << ", saved by exceptions " << saved
            << "), decisions differing " << disagreements << "\n"
            << report.str() << "pages " << corpus.pages.size() << " (hiding " << pages_hiding
            << "), hide sets differing " << hide_diff << "\n"
            << hide_report.str();
  // The corpus must exercise the rules, not just agree on letting things pass.
  EXPECT_GE(blocked, corpus.requests.size() / 4);
  EXPECT_GE(saved, 100u);
  EXPECT_GE(pages_hiding, corpus.pages.size() / 3);
  EXPECT_EQ(disagreements, 0u);
  EXPECT_EQ(hide_diff, 0u);

  // The engine read back from its cache (the built index, not the rule text)
  // decides every request and hides on every page exactly as the built one,
  // with the same deciding rule and the same selectors in the same order.
  const auto bytes = engine.serialize();
  const auto cached = cb::Engine::deserialize(bytes);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->serialize(), bytes);
  std::size_t cache_diff = 0;
  for (const auto& [url, source, type] : corpus.requests) {
    const auto t = *cb::request_type_from_name(type);
    const auto a = engine.check(url, source, t);
    const auto b = cached->check(url, source, t);
    const bool same = a.has_value() == b.has_value() &&
                      (!a || (a->matched == b->matched && a->exception == b->exception && a->filter == b->filter));
    if (!same && ++cache_diff <= 10) ADD_FAILURE() << "cache decides otherwise: " << url << " from " << source;
  }
  for (const auto& page : corpus.pages) {
    const auto a = engine.cosmetic(page);
    const auto b = cached->cosmetic(page);
    if ((a.hide_selectors != b.hide_selectors || a.generichide != b.generichide) && ++cache_diff <= 10)
      ADD_FAILURE() << "cache hides otherwise on " << page;
  }
  EXPECT_EQ(cache_diff, 0u);
  EXPECT_EQ(cached->stats().network_rules, engine.stats().network_rules);
  EXPECT_EQ(cached->stats().cosmetic_rules, engine.stats().cosmetic_rules);
}

// The lists users load (EasyList, EasyPrivacy and uBlock's filters, privacy
// and unbreak lists, as published on one day) and real pages' requests.
// Rules the two engines read differently remain on real lists (options we
// leave out, such as $csp or $removeparam, decide there; host-level
// $important against exceptions), so agreement is held to a floor for
// sub-resources and for top-level navigations apart, rather than to zero.
TEST(EngineOracle, AgreesWithGhosteryAdblockerOnRealListsAndRequests) {
  const char* dir_env = std::getenv("VORN_CB_ORACLE_DIR");
  const char* real_env = std::getenv("VORN_CB_REAL_LISTS");
  ASSERT_NE(dir_env, nullptr);
  ASSERT_NE(real_env, nullptr);
  const fs::path dir = dir_env, real = real_env;
  ASSERT_TRUE(fs::exists(dir / "node_modules/@ghostery/adblocker")) << "the oracle is not installed";
  std::vector<std::string> texts;
  nlohmann::json input;
  for (const char* name : {"easylist.txt", "easyprivacy.txt", "filters.txt", "privacy.txt", "unbreak.txt"}) {
    texts.push_back(slurp(real / name));
    ASSERT_GT(texts.back().size(), 100000u) << name;
    input["lists"].push_back((real / name).string());
  }
  const auto corpus = nlohmann::json::parse(slurp(dir / "real-corpus.json"));
  ASSERT_GE(corpus.size(), 8000u);
  std::vector<std::array<std::string, 3>> requests;
  for (const auto& r : corpus) {
    requests.push_back({r[0], r[1], r[2]});
    input["requests"].push_back(r);
  }
  input["pages"] = nlohmann::json::array();
  const auto in_path = dir / ("real-" + std::to_string(getpid()) + ".json");
  std::ofstream(in_path) << input.dump();
  const auto answer = nlohmann::json::parse(run_capture("node " + (dir / "oracle.js").string() + " " + in_path.string()));
  fs::remove(in_path);
  ASSERT_EQ(answer["blocked"].size(), requests.size());

  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto engine = cb::Engine::from_lists(views);
  struct Tally {
    std::size_t asked = 0, agreed = 0, blocked = 0;
    std::ostringstream report;
  } sub, nav;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& [url, source, type] = requests[i];
    const auto t = cb::request_type_from_name(type);
    ASSERT_TRUE(t.has_value()) << type;
    const auto d = engine.check(url, source, *t);
    const bool ours = d && d->matched;
    const bool theirs = answer["blocked"][i].get<bool>();
    auto& tally = *t == cb::RequestType::document ? nav : sub;
    ++tally.asked;
    tally.blocked += ours;
    if (ours == theirs) {
      ++tally.agreed;
    } else if (tally.asked - tally.agreed <= 15) {
      tally.report << (ours ? "  we block " : "  they block ") << url << " from '" << source << "' as " << type
                   << " ours=" << (d ? d->filter : std::string_view("-"))
                   << " theirs=" << answer["filters"][i].get<std::string>() << "\n";
    }
  }
  auto share = [](const Tally& t) { return t.asked ? double(t.agreed) / double(t.asked) : 0.0; };
  std::cerr << "sub-resources " << sub.asked << " (we block " << sub.blocked << "), agreeing " << share(sub) * 100
            << " %\n" << sub.report.str() << "navigations " << nav.asked << " (we block " << nav.blocked
            << "), agreeing " << share(nav) * 100 << " %\n" << nav.report.str();
  // The corpus is mostly of requests the lists name.
  EXPECT_GE(sub.blocked, sub.asked / 3);
  EXPECT_GE(nav.asked, 300u);
  EXPECT_GE(share(sub), 0.9996);
  EXPECT_GE(share(nav), 0.995);

  // A cache of real size (read while a second thread checks its hash) decides
  // as the built engine, and one altered byte refuses it.
  auto bytes = engine.serialize();
  ASSERT_GT(bytes.size(), 4u << 20);
  const auto cached = cb::Engine::deserialize(bytes);
  ASSERT_TRUE(cached.has_value());
  std::size_t cache_diff = 0;
  for (const auto& [url, source, type] : requests) {
    const auto t = *cb::request_type_from_name(type);
    const auto a = engine.check(url, source, t);
    const auto b = cached->check(url, source, t);
    cache_diff += a.has_value() != b.has_value() || (a && (a->matched != b->matched || a->filter != b->filter));
  }
  EXPECT_EQ(cache_diff, 0u);
  bytes.back() ^= 1;  // a selector's last byte: only the hash can tell
  EXPECT_FALSE(cb::Engine::deserialize(bytes).has_value());
}
