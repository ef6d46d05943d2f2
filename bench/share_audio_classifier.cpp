// The process ancestry classifier over this machine's process table: every
// process /proc lists, classified as a stream's reported pid would be (goal:
// 1,000 processes against `ps -e`, whose run time is the anchor printed by
// the second benchmark). Start more processes to reach 1,000, e.g. with
// `for i in $(seq 1000); do sleep 600 & done`.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/linux_share_audio/classifier.h"

namespace {

std::vector<std::string> listed_pids() {
  std::vector<std::string> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(name);
  }
  return pids;
}

void BM_ClassifyProcessTable(benchmark::State& state) {
  const auto pids = listed_pids();
  const vorn::linux_share_audio::ProcFs proc;
  for (auto _ : state) {
    vorn::linux_share_audio::SandboxPidMap cache;
    for (const auto& pid : pids) {
      auto result = vorn::linux_share_audio::classify_audio_source_process(proc, {pid, "", "", 1}, cache);
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["processes"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_ClassifyProcessTable)->Unit(benchmark::kMillisecond);

// The anchor: `ps -e` reading the same table.
void BM_PsAnchor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system("ps -e >/dev/null"));
}
BENCHMARK(BM_PsAnchor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
