// Content-blocking decision time per request, beside @ghostery/adblocker on
// the same lists and corpus in the same run, for three list sets:
//   real_easylist_easyprivacy  EasyList + EasyPrivacy as published, and the
//   real_all_five              same with uBlock's filters, privacy and unbreak
//                              lists, both on a corpus of 8,296 real page
//                              requests (sub-resources and navigations);
//   generated                  generated lists of EasyList + EasyPrivacy size
//                              and their corpus (lists/gen_lists.py).
// Each reports the median and p99 per request, the build time, the build's
// peak memory, the cache load (the cache file read into memory and used in place,
// ready to decide; in this process after the build, and cold, in a process of
// its own), and the peer's figures with the ratios between.
// Goals on the real lists: median and p99 at most a quarter of the peer's on
// EasyList + EasyPrivacy, median at most a third on all five, cache load at
// most the peer's deserialize, build at most a quarter of the peer's.
//
// ManyDomainsBuild builds 2,000 rules of 400 domain= entries each (every name
// its own) on its own, without the peer: the build of lists whose rules name
// many sites, median of several builds.
//
// VORN_CB_DUMP=FILE writes every decision of every set (rule and verdict) to
// FILE, so that a change meant to be only faster can be shown to decide
// byte for byte the same.
//
// Needs the generated lists, the real corpus in JSON and the peer that the
// mini-browser tests set up:
//   ctest -R content_blocking_oracle_setup   (then run this binary)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/content_blocking/engine.h"

namespace cb = vorn::content_blocking;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = VORN_CB_ORACLE_DIR;
const fs::path kReal = VORN_CB_REAL_LISTS;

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

std::vector<std::array<std::string, 3>> corpus_of(const nlohmann::json& requests) {
  std::vector<std::array<std::string, 3>> out;
  for (const auto& r : requests) out.push_back({r[0], r[1], r[2]});
  return out;
}

Setup make_setup(const std::string& name) {
  Setup s;
  auto add = [&](const fs::path& p) {
    s.list_paths.push_back(p.string());
    s.texts.push_back(slurp(p));
  };
  if (name == "generated") {
    for (const char* list : {"bench-ads.txt", "bench-privacy.txt", "bench-more.txt"}) add(kDir / "lists" / list);
    s.requests = corpus_of(nlohmann::json::parse(slurp(kDir / "lists" / "bench-corpus.json"))["requests"]);
    return s;
  }
  add(kReal / "easylist.txt");
  add(kReal / "easyprivacy.txt");
  if (name == "real_all_five")
    for (const char* list : {"filters.txt", "privacy.txt", "unbreak.txt"}) add(kReal / list);
  s.requests = corpus_of(nlohmann::json::parse(slurp(kDir / "real-corpus.json")));
  return s;
}

// Resident memory of this process, and its peak since the last reset, in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}
// What earlier sets left to the allocator is handed back first, so that each
// set's build is measured from what it takes itself.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void dump(const std::string& set, const Setup& s, const cb::Engine& engine, const std::vector<cb::RequestType>& types) {
  const char* path = std::getenv("VORN_CB_DUMP");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  for (std::size_t i = 0; i < s.requests.size(); ++i) {
    const auto d = engine.check(s.requests[i][0], s.requests[i][1], types[i]);
    out << set << '\t' << i << '\t'
        << (!d ? "-" : d->matched ? "block" : d->exception ? "allow" : "pass") << '\t' << (d ? d->filter : "") << '\n';
  }
}

void Decision(benchmark::State& state, const std::string& set) {
  const Setup s = make_setup(set);
  std::vector<std::string_view> views(s.texts.begin(), s.texts.end());
  reset_peak();
  const long rss_before = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  const auto engine = cb::Engine::from_lists(views);
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long peak_kb = status_kb("VmHWM:") - rss_before;
  const long kept_kb = status_kb("VmRSS:") - rss_before;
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
  // The same in a process of its own, as the mini browser's first load
  // after a start is: its allocator holds no memory yet, so every page the
  // load takes is the system's to give (the loads above reuse what the
  // build and the earlier loads handed back). The median of five.
  std::vector<double> cold_loads;
  std::error_code no_path;
  const auto self = fs::read_symlink("/proc/self/exe", no_path);  // this binary, not the shell popen starts
  for (int k = 0; k < 5 && !no_path; ++k) {
    if (FILE* pipe = popen((self.string() + " --load-once " + cache_path.string()).c_str(), "r")) {
      double ms = 0;
      if (std::fscanf(pipe, "%lf", &ms) == 1) cold_loads.push_back(ms);
      pclose(pipe);
    }
  }
  fs::remove(cache_path);
  std::sort(loads.begin(), loads.end());
  const double load_ms = loads[loads.size() / 2];
  std::sort(cold_loads.begin(), cold_loads.end());
  const double cold_load_ms = cold_loads.empty() ? 0 : cold_loads[cold_loads.size() / 2];

  std::vector<cb::RequestType> types;
  for (const auto& r : s.requests) types.push_back(*cb::request_type_from_name(r[2]));
  dump(set, s, engine, types);
  // Three rounds over the corpus to warm up, as the peer does, then each
  // request timed on its own.
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < s.requests.size(); ++i) {
      auto d = engine.check(s.requests[i][0], s.requests[i][1], types[i]);
      benchmark::DoNotOptimize(d);
    }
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
  const double median = ns[ns.size() / 2], p99 = ns[ns.size() * 99 / 100];
  state.counters["requests"] = static_cast<double>(s.requests.size());
  state.counters["median_ns"] = median;
  state.counters["p99_ns"] = p99;
  state.counters["build_ms"] = build_ms;
  state.counters["build_peak_mb"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["engine_mb"] = static_cast<double>(kept_kb) / 1024.0;
  state.counters["cache_load_ms"] = load_ms;
  state.counters["cache_cold_load_ms"] = cold_load_ms;
  state.counters["first_check_after_load_us"] = first_check_us;
  state.counters["cache_mb"] = static_cast<double>(bytes.size()) / 1048576.0;

  // The peer on the same lists and corpus, in the same run.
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
    const double peer_median = peer["median_ns"].get<double>(), peer_p99 = peer["p99_ns"].get<double>();
    const double peer_build = peer["build_ms"].get<double>(), peer_load = peer["load_ms"].get<double>();
    state.counters["peer_median_ns"] = peer_median;
    state.counters["peer_p99_ns"] = peer_p99;
    state.counters["peer_build_ms"] = peer_build;
    state.counters["peer_deserialize_ms"] = peer_load;
    state.counters["peer_build_peak_mb"] = peer["build_peak_mb"].get<double>();
    state.counters["speedup_median"] = peer_median / median;
    state.counters["speedup_p99"] = peer_p99 / p99;
    state.counters["build_vs_peer"] = build_ms / peer_build;
    state.counters["load_vs_peer"] = load_ms / peer_load;
    state.counters["cold_load_vs_peer"] = cold_load_ms / peer_load;
  } catch (const std::exception&) {
    state.SkipWithError("the peer engine did not answer (run ctest -R content_blocking_oracle_setup)");
  }
}
void ManyDomainsBuild(benchmark::State& state) {
  constexpr int kRules = 2000, kDomains = 400;
  std::string list;
  for (int k = 0; k < kRules; ++k) {
    list += "||ad" + std::to_string(k) + ".example^$domain=";
    for (int j = 0; j < kDomains; ++j) list += (j ? "|s" : "s") + std::to_string(j) + "-" + std::to_string(k) + ".test";
    list += '\n';
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto engine = cb::Engine::from_lists({list});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (engine.stats().network_rules != kRules) {
      state.SkipWithError("the rules were not all built");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["build_ms"] = ms[ms.size() / 2];
  state.counters["build_min_ms"] = ms.front();
}
BENCHMARK(ManyDomainsBuild)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Decision, real_easylist_easyprivacy, std::string("real_easylist_easyprivacy"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decision, real_all_five, std::string("real_all_five"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decision, generated, std::string("generated"))->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// "--load-once FILE": loads the cache FILE in this fresh process and prints
// how long it took, in milliseconds (Decision's cold loads).
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto loaded = cb::Engine::load_file(argv[2]);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!loaded) return 1;
    std::printf("%.4f\n", ms);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
