// The updater's package work beside the system tools that do the same:
//   digests of a 1 GiB package (SHA-256 as `sha256sum`, BLAKE2b-512 as
//   `b2sum`, the digest a prehashed minisign signature covers);
//   the resumable download into memory from a package server, with its peak
//   resident size, beside `curl -o /dev/null` (VORN_BENCH_PACKAGE_URL names
//   the package, for example one served by nginx on 127.0.0.1; the goal is a
//   peak of about the package size);
//   unpacking a compressed AppImage beside `gzip -dc`.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <sodium.h>
#include <vorn/updater/download.h>
#include <vorn/updater/install.h>

namespace {

namespace fs = std::filesystem;

const std::string& package(std::size_t size) {
  static std::string bytes;
  if (bytes.size() != size) {
    bytes.assign(size, '\0');
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
  }
  return bytes;
}

fs::path package_file(std::size_t size) {
  const fs::path path = fs::temp_directory_path() / ("vorn-bench-package-" + std::to_string(size));
  if (!fs::exists(path) || fs::file_size(path) != size) std::ofstream(path, std::ios::binary) << package(size);
  return path;
}

// Wall time of a shell command, as the iteration's manual time.
void time_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_Sha256(benchmark::State& state) {
  const auto& bytes = package(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

void BM_Sha256sum(benchmark::State& state) {
  time_command(state, "sha256sum " + package_file(static_cast<std::size_t>(state.range(0))).string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256sum)->Arg(1 << 30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Blake2b512(benchmark::State& state) {
  const auto& bytes = package(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[64];
  for (auto _ : state) {
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake2b512)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

void BM_B2sum(benchmark::State& state) {
  time_command(state, "b2sum " + package_file(static_cast<std::size_t>(state.range(0))).string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_B2sum)->Arg(1 << 30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResumableDownload(benchmark::State& state) {
  const char* url = std::getenv("VORN_BENCH_PACKAGE_URL");
  if (url == nullptr) return state.SkipWithError("set VORN_BENCH_PACKAGE_URL to a package URL");
  vorn::updater::Update update;
  update.version = "1.0.0";
  update.download_url = *vorn::core::parse_url(url);
  std::atomic<std::uint64_t> generation{1};
  std::size_t bytes = 0;
  for (auto _ : state) {
    vorn::updater::DownloadJob job;
    job.package = &update;
    job.generation = &generation;
    job.started_generation = 1;
    job.adjust_request = [](vorn::core::HttpRequest& r) {
      if (const char* ca = std::getenv("VORN_BENCH_CA_FILE")) r.ca_file = ca;
    };
    auto result = vorn::updater::download_update_resumable(job);
    if (!result) return state.SkipWithError(result.error().c_str());
    bytes = result.value().size();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["package_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ResumableDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlToDevNull(benchmark::State& state) {
  const char* url = std::getenv("VORN_BENCH_PACKAGE_URL");
  if (url == nullptr) return state.SkipWithError("set VORN_BENCH_PACKAGE_URL to a package URL");
  const char* ca = std::getenv("VORN_BENCH_CA_FILE");
  time_command(state, std::string("curl -sf ") + (ca ? std::string("--cacert ") + ca + " " : "") + "-o /dev/null " + url);
}
BENCHMARK(BM_CurlToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

fs::path compressed_image(std::size_t size) {
  const fs::path dir = fs::temp_directory_path() / "vorn-bench-archive";
  const fs::path out = dir / "pkg.tar.gz";
  if (fs::exists(out)) return out;
  fs::create_directories(dir / "tree");
  std::ofstream(dir / "tree" / "App.AppImage", std::ios::binary) << package(size).substr(0, size / 2)
                                                                   << std::string(size / 2, 'a');
  std::system(("tar -C " + (dir / "tree").string() + " -czf " + out.string() + " App.AppImage").c_str());
  return out;
}

void BM_ExtractAppImage(benchmark::State& state) {
  const auto archive = compressed_image(256u << 20);
  std::ifstream in(archive, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  const fs::path target = archive.parent_path() / "out.AppImage";
  for (auto _ : state) {
    fs::remove(target);
    auto result = vorn::updater::extract_appimage_from_archive(bytes, target);
    if (!result) return state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_ExtractAppImage)->Unit(benchmark::kMillisecond);

void BM_GzipDc(benchmark::State& state) {
  time_command(state, "gzip -dc " + compressed_image(256u << 20).string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_GzipDc)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
