// Content-blocking decision time per request, beside @ghostery/adblocker on
// the same corpus in the same run; engine build time and peak memory from the
// lists; cache load time (the cache file mapped and read in place, ready to
// decide) beside the peer's deserialize of its own cache. The lists are the
// size of the eight built-in ones. Goals: median <= 2 us, at least 1.5x
// faster than the peer, cache load < 100 ms and within 2x of the peer's.
//
// Needs the generated lists and the peer that the mini-browser tests set up:
//   ctest -R content_blocking_oracle_setup   (then run this binary)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vorn/content_blocking/engine.h"

namespace cb = vorn::content_blocking;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = VORN_CB_ORACLE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Setup {
  std::vector<std::string> list_paths;
  std::vector<std::string> texts;
  std::vector<std::array<std::string, 3>> requests;
};

// The generated lists of EasyList + EasyPrivacy size (lists/gen_lists.py) and
// their corpus: more than 10,000 (url, source, type) triples built from the
// lists' own rules (so many are blocked), near misses and ordinary requests.
// The peer reads no host-file lines, a few percent of the rules.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    for (const char* name : {"bench-ads.txt", "bench-privacy.txt", "bench-more.txt"}) {
      s.list_paths.push_back((kDir / "lists" / name).string());
      s.texts.push_back(slurp(kDir / "lists" / name));
    }
    const auto corpus = nlohmann::json::parse(slurp(kDir / "lists" / "bench-corpus.json"));
    for (const auto& r : corpus["requests"]) s.requests.push_back({r[0], r[1], r[2]});
    return s;
  }();
  return s;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Decision(benchmark::State& state) {
  auto& s = setup();
  std::vector<std::string_view> views(s.texts.begin(), s.texts.end());
  const long rss_before = peak_rss_kb();
  const auto t0 = std::chrono::steady_clock::now();
  const auto engine = cb::Engine::from_lists(views);
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = peak_rss_kb();
  const auto bytes = engine.serialize();
  // The cache as the mini browser reads it: from its file, the median of five
  // loads (the file is in the page cache, as after the write that made it),
  // and the first decision after a load, which pays for what a load leaves
  // to first use.
  const auto cache_path = fs::temp_directory_path() / ("vorn-cb-bench-" + std::to_string(getpid()) + ".bin");
  std::ofstream(cache_path, std::ios::binary) << bytes;
  std::vector<double> loads;
  double first_check_us = 0;
  for (int k = 0; k < 5; ++k) {
    const auto t1 = std::chrono::steady_clock::now();
    auto loaded = cb::Engine::load_file(cache_path);
    const auto t2 = std::chrono::steady_clock::now();
    if (!loaded) {
      state.SkipWithError("the cache did not load");
      return;
    }
    auto d = loaded->check(s.requests[0][0], s.requests[0][1], *cb::request_type_from_name(s.requests[0][2]));
    benchmark::DoNotOptimize(d);
    first_check_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t2).count();
    loads.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove(cache_path);
  std::sort(loads.begin(), loads.end());
  const double load_ms = loads[loads.size() / 2];

  std::vector<cb::RequestType> types;
  for (const auto& r : s.requests) types.push_back(*cb::request_type_from_name(r[2]));
  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (std::size_t i = 0; i < s.requests.size(); ++i) {
      const auto a = std::chrono::steady_clock::now();
      auto d = engine.check(s.requests[i][0], s.requests[i][1], types[i]);
      const auto b = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(d);
      ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["requests"] = static_cast<double>(s.requests.size());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["build_ms"] = build_ms;
  state.counters["build_peak_rss_mb"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  state.counters["cache_load_ms"] = load_ms;
  state.counters["first_check_after_load_us"] = first_check_us;
  state.counters["cache_mb"] = static_cast<double>(bytes.size()) / 1048576.0;

  // The peer on the same corpus, in the same run.
  nlohmann::json corpus;
  corpus["lists"] = s.list_paths;
  corpus["requests"] = s.requests;
  const auto path = fs::temp_directory_path() / ("vorn-cb-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << corpus.dump();
  std::string out;
  if (FILE* pipe = popen(("node " VORN_CB_BENCH_SCRIPT " " + (kDir / "node_modules").string() + " " + path.string())
                             .c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  fs::remove(path);
  try {
    const auto peer = nlohmann::json::parse(out);
    state.counters["peer_median_ns"] = peer["median_ns"].get<double>();
    state.counters["peer_p99_ns"] = peer["p99_ns"].get<double>();
    state.counters["peer_build_ms"] = peer["build_ms"].get<double>();
    state.counters["peer_deserialize_ms"] = peer["load_ms"].get<double>();
    state.counters["peer_rss_mb"] = peer["rss_mb"].get<double>();
    state.counters["speedup_median"] = peer["median_ns"].get<double>() / ns[ns.size() / 2];
  } catch (const std::exception&) {
    state.SkipWithError("the peer engine did not answer (run ctest -R content_blocking_oracle_setup)");
  }
}
BENCHMARK(Decision)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
