// Cost of finding a command by name, for declared names and for near misses,
// in a random order fixed by a seed (so the branch predictor cannot learn the
// sequence), beside std::unordered_map over the same names in the same run.
// Goal: at most 15 ns per lookup in random order, and faster than the map.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/command_declarations.h"
#include "bridge/command_lookup.h"

namespace {

constexpr std::size_t kSequence = 1 << 14;

std::vector<std::string> declared() {
  std::vector<std::string> names;
  for (const auto& decl : vorn::kCommandDeclarations) names.emplace_back(decl.name);
  return names;
}

std::vector<std::string> near_misses() {
  auto names = declared();
  for (auto& name : names) name[name.size() / 2] ^= 0x20;  // same length, same ends
  return names;
}

// The names as the lookups see them: a long random walk over the set, each
// element its own string so no two lookups share a pointer.
std::vector<std::string> random_walk(const std::vector<std::string>& names) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  std::vector<std::string> walk;
  walk.reserve(kSequence);
  for (std::size_t i = 0; i < kSequence; ++i) walk.push_back(names[pick(random)]);
  return walk;
}

template <typename Find>
void run(benchmark::State& state, const std::vector<std::string>& walk, Find find) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find(walk[i]));
    i = (i + 1) & (kSequence - 1);
  }
}

std::optional<vorn::CommandId> ours(std::string_view name) { return vorn::find_command(name); }

const std::unordered_map<std::string_view, vorn::CommandId>& map() {
  static const auto table = [] {
    std::unordered_map<std::string_view, vorn::CommandId> built;
    for (std::size_t i = 0; i < vorn::kCommandCount; ++i) {
      built.emplace(vorn::kCommandDeclarations[i].name, static_cast<vorn::CommandId>(i));
    }
    return built;
  }();
  return table;
}

std::optional<vorn::CommandId> unordered(std::string_view name) {
  const auto found = map().find(name);
  if (found == map().end()) return std::nullopt;
  return found->second;
}

void BM_LookupHitRandom(benchmark::State& state) { run(state, random_walk(declared()), ours); }
void BM_LookupMissRandom(benchmark::State& state) { run(state, random_walk(near_misses()), ours); }
void BM_UnorderedMapHitRandom(benchmark::State& state) {
  run(state, random_walk(declared()), unordered);
}
void BM_UnorderedMapMissRandom(benchmark::State& state) {
  run(state, random_walk(near_misses()), unordered);
}

} // namespace

BENCHMARK(BM_LookupHitRandom);
BENCHMARK(BM_UnorderedMapHitRandom);
BENCHMARK(BM_LookupMissRandom);
BENCHMARK(BM_UnorderedMapMissRandom);
BENCHMARK_MAIN();
