// Reading a synthetic cache of 8,000 microdescriptors the way the cache
// loader does (chunks of 256 identifiers, each under one hold of the store
// lock), beside the sqlite3 command-line program reading the same rows, and
// storing a full download of them in transactions of 500 rows. Prints the
// wall time of each, the number of chunks (one lock hold and one batch lookup
// each) and the longest store-lock hold, and the peak RSS of this process.
// Goal: the cache read well under 1 s and within 2x of the sqlite3 floor.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include "vorn/tor_directory/bootstrap.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace {

using namespace vorn::tor_directory;
using Clock = std::chrono::steady_clock;
constexpr int kMicrodescs = 8000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main() {
  char pattern[] = "/tmp/tordir-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  auto opened = SqliteDirStore::open(root / "cache", PermissionPolicy{}, OpenMode::read_write);
  if (!opened) {
    std::cerr << opened.error().report() << "\n";
    return 1;
  }
  auto store = std::move(opened.value());

  std::mt19937_64 rng(1);
  std::vector<MicrodescEntry> mds;
  for (int i = 0; i < kMicrodescs; ++i) {
    MicrodescEntry md;
    md.text = "onion-key\n-----BEGIN RSA PUBLIC KEY-----\n";
    for (int line = 0; line < 3; ++line) {
      for (int c = 0; c < 64; ++c) md.text += static_cast<char>('A' + rng() % 26);
      md.text += "\n";
    }
    md.text += "-----END RSA PUBLIC KEY-----\nntor-onion-key " + std::to_string(rng()) + "\nid ed25519 x\n";
    for (auto& b : md.digest) b = static_cast<std::uint8_t>(rng());
    mds.push_back(std::move(md));
  }

  const auto store_start = Clock::now();
  for (std::size_t at = 0; at < mds.size(); at += 500) {
    const auto n = std::min<std::size_t>(500, mds.size() - at);
    if (!store->store_microdescs(std::span(mds.data() + at, n), std::chrono::system_clock::now())) return 1;
  }
  const double store_ms = ms_since(store_start);

  std::vector<DocumentId> ids;
  for (const auto& md : mds) ids.push_back(DocumentId::microdesc(md.digest));
  std::mutex lock;
  double longest_hold = 0;
  std::size_t found = 0;
  std::size_t chunks = 0;
  const auto load_start = Clock::now();
  for (std::size_t at = 0; at < ids.size(); at += kCacheChunk) {
    const std::span<const DocumentId> chunk(ids.data() + at, std::min(kCacheChunk, ids.size() - at));
    const auto hold = Clock::now();
    std::lock_guard guard(lock);
    auto loaded = load_documents_by_type(chunk, *store);
    longest_hold = std::max(longest_hold, ms_since(hold));
    if (!loaded) return 1;
    found += loaded.value().size();
    ++chunks;
  }
  const double load_ms = ms_since(load_start);

  const auto cli_start = Clock::now();
  const std::string command =
      "sqlite3 " + (root / "cache" / "dir.sqlite3").string() + " 'SELECT sha256_digest, contents FROM Microdescs' > /dev/null";
  const int rc = std::system(command.c_str());
  const double cli_ms = ms_since(cli_start);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("store %d microdescriptors (500 per transaction): %.1f ms\n", kMicrodescs, store_ms);
  std::printf("cache read: %zu found in %.1f ms, %zu chunks (lock holds), longest hold %.2f ms\n", found, load_ms,
              chunks, longest_hold);
  std::printf("sqlite3 CLI reading the same rows (process start included): %.1f ms (rc %d)\n", cli_ms, rc);
  std::printf("ratio to the CLI floor: %.2f\n", load_ms / cli_ms);
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  store.reset();
  std::filesystem::remove_all(root);
  return 0;
}
