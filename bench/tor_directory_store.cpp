// Directory cache store operations against a bare SQLite loop that runs the
// same statements on the same schema: the store's own layers (conversion,
// hex keys, time text, RAII) should stay within 1.5x of the bare loop.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/stored_time.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace {

using namespace vorn::tor_directory;

constexpr int kBatch = 200;

struct TempCache {
  std::filesystem::path dir;
  TempCache() {
    char pattern[] = "/tmp/tordir-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~TempCache() { std::filesystem::remove_all(dir); }
};

std::vector<MicrodescEntry> make_mds() {
  std::vector<MicrodescEntry> mds;
  for (int i = 0; i < kBatch; ++i) {
    MdDigest digest{};
    digest[0] = static_cast<std::uint8_t>(i);
    digest[1] = static_cast<std::uint8_t>(i >> 8);
    mds.push_back({"onion-key\n-----BEGIN RSA PUBLIC KEY-----\nMIGJAoGBAL" + std::to_string(i) +
                       "\n-----END RSA PUBLIC KEY-----\nntor-onion-key abc\nid ed25519 xyz\n",
                   digest});
  }
  return mds;
}

void BM_StoreMicrodescs(benchmark::State& state) {
  TempCache cache;
  auto store = std::move(*SqliteDirStore::open(cache.dir, {}, OpenMode::read_write));
  const auto mds = make_mds();
  const SystemTime when = std::chrono::system_clock::now();
  for (auto _ : state) {
    if (!store->store_microdescs(mds, when)) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StoreMicrodescs);

void BM_BareSqliteStoreMicrodescs(benchmark::State& state) {
  TempCache cache;
  { auto store = SqliteDirStore::open(cache.dir, {}, OpenMode::read_write); }  // schema
  sqlite3* db = nullptr;
  sqlite3_open((cache.dir / "dir.sqlite3").c_str(), &db);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  const auto mds = make_mds();
  const std::string when = format_stored_time(std::chrono::system_clock::now());
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "\n  INSERT OR REPLACE INTO Microdescs ( sha256_digest, last_listed, contents )\n"
                       "  VALUES ( ?, ?, ? );\n",
                       -1, &stmt, nullptr);
    for (const auto& md : mds) {
      const std::string hex = hex_encode(md.digest);
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, when.data(), static_cast<int>(when.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, md.text.data(), static_cast<int>(md.text.size()), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareSqliteStoreMicrodescs);

void BM_LookupMicrodescs(benchmark::State& state) {
  TempCache cache;
  auto store = std::move(*SqliteDirStore::open(cache.dir, {}, OpenMode::read_write));
  const auto mds = make_mds();
  (void)store->store_microdescs(mds, std::chrono::system_clock::now());
  std::vector<MdDigest> digests;
  for (const auto& md : mds) digests.push_back(md.digest);
  for (auto _ : state) {
    auto found = store->microdescs(digests);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LookupMicrodescs);

void BM_BareSqliteLookupMicrodescs(benchmark::State& state) {
  TempCache cache;
  const auto mds = make_mds();
  {
    auto store = std::move(*SqliteDirStore::open(cache.dir, {}, OpenMode::read_write));
    (void)store->store_microdescs(mds, std::chrono::system_clock::now());
  }
  sqlite3* db = nullptr;
  sqlite3_open((cache.dir / "dir.sqlite3").c_str(), &db);
  for (auto _ : state) {
    std::map<MdDigest, std::string> found;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "\n  SELECT contents\n  FROM Microdescs\n  WHERE sha256_digest = ?\n", -1, &stmt, nullptr);
    for (const auto& md : mds) {
      const std::string hex = hex_encode(md.digest);
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        found.insert_or_assign(md.digest, std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
      }
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(found);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareSqliteLookupMicrodescs);

} // namespace

BENCHMARK_MAIN();
