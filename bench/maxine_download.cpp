// The Maxine runtime's release file path: the file digest beside `sha256sum`
// on the same 64 MiB file, and one download over loopback TLS (nginx from the
// installer tests, with its test CA) beside `curl` fetching the same file.
// Compare the bytes_per_second columns.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "denoise/maxine_runtime/download.h"
#include "maxine_test_support.h"

namespace {

namespace fs = std::filesystem;
using vorn::maxine_testing::ReleaseServer;

constexpr std::size_t kFileBytes = 64 * 1024 * 1024;

void write_random(const fs::path& path) {
  std::mt19937_64 random(7);
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// One server and one file for the whole run.
struct Fixture {
  ReleaseServer server{"0"};
  fs::path file = server.release_dir() / "core-win-x64.zip";
  std::string sha;
  Fixture() {
    fs::create_directories(file.parent_path());
    write_random(file);
    sha = vorn::maxine::sha256_file_hex(file).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  if (pipe != nullptr) ::pclose(pipe);
}

void BM_Sha256FileHex(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::maxine::sha256_file_hex(f.file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256FileHex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumTool(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) run_command("sha256sum " + f.file.string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadReleaseFile(benchmark::State& state) {
  auto& f = fixture();
  vorn::testing::TempDir dir;
  vorn::maxine::MaxineHost host;
  host.settings.ca_file = f.server.ca_file();
  auto client = vorn::maxine::build_fetch_client(host.settings);
  for (auto _ : state) {
    std::uint64_t loaded = 0;
    vorn::maxine::DownloadJob job;
    job.label = "core";
    job.base_url = f.server.origin() + "/maxine-runtime/v2.1.0/manifest.json";
    job.entry = {"core-win-x64.zip", f.sha, kFileBytes};
    job.destination = dir / "core-win-x64.zip";
    job.loaded = &loaded;
    job.total = kFileBytes;
    job.client = &client.value();
    job.host = &host;
    fs::remove(job.destination);
    if (!vorn::maxine::download_release_file(job)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadReleaseFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlTool(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "curl -s --cacert " + f.server.ca_file() + " -o /dev/null " + f.server.origin() +
                              "/maxine-runtime/v2.1.0/core-win-x64.zip";
  for (auto _ : state) run_command(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
