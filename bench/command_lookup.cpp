// Cost of finding a command by name, for declared names and for near misses.
// Goal: under 50 ns per lookup either way.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/command_declarations.h"
#include "bridge/command_lookup.h"

namespace {

std::vector<std::string> hits() {
  std::vector<std::string> names;
  for (const auto& decl : vorn::kCommandDeclarations) names.emplace_back(decl.name);
  return names;
}

std::vector<std::string> misses() {
  std::vector<std::string> names;
  for (const auto& decl : vorn::kCommandDeclarations) {
    std::string name(decl.name);
    name[name.size() / 2] ^= 0x20;  // same length, same ends
    names.push_back(std::move(name));
  }
  return names;
}

void run(benchmark::State& state, const std::vector<std::string>& names) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::find_command(names[i]));
    if (++i == names.size()) i = 0;
  }
}

void BM_LookupHit(benchmark::State& state) { run(state, hits()); }
void BM_LookupMiss(benchmark::State& state) { run(state, misses()); }

} // namespace

BENCHMARK(BM_LookupHit);
BENCHMARK(BM_LookupMiss);
BENCHMARK_MAIN();
