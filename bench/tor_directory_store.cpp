// Directory cache store operations against a bare SQLite yardstick doing the
// same work on the same schema at its best: the statement prepared once, the
// whole batch in one transaction, keys hex-encoded on the stack and bound
// without a copy, rows collected into the same map. The store's own layers
// (error conversion, kept statements, RAII, time text) should stay within
// 1.2x of it. Repetitions are interleaved at random and the medians compared;
// the ratios print at the end of the run.
//
// Loading the stored consensus (a 3 MiB blob: read, digest check, UTF-8
// check) is held against the same work on a bare read-only mapping of the
// file, the cheapest way to get its bytes: within the same 1.2x.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/input_text.h"
#include "vorn/tor_directory/sha3.h"
#include "vorn/tor_directory/stored_time.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace {

using namespace vorn::tor_directory;

constexpr int kBatch = 200;
constexpr std::size_t kConsensusBytes = 3 * 1024 * 1024;
constexpr double kGoalRatio = 1.2;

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

// The yardstick's connection, opened like the store's: read-write, foreign
// keys on, the same busy timeout.
sqlite3* open_bare(const TempCache& cache) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((cache.dir / "dir.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  return db;
}

sqlite3_stmt* prepare_once(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  return stmt;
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
  sqlite3* db = open_bare(cache);
  const auto mds = make_mds();
  sqlite3_stmt* stmt = prepare_once(db,
                                    "\n  INSERT OR REPLACE INTO Microdescs ( sha256_digest, last_listed, contents )\n"
                                    "  VALUES ( ?, ?, ? );\n");
  for (auto _ : state) {
    // The listed time is formatted per call, as the store must.
    const std::string when = format_stored_time(std::chrono::system_clock::now());
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    for (const auto& md : mds) {
      const HexText hex(md.digest);
      sqlite3_bind_text(stmt, 1, hex.view().data(), static_cast<int>(hex.view().size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, when.data(), static_cast<int>(when.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, md.text.data(), static_cast<int>(md.text.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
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
    if (!found || found->size() != mds.size()) state.SkipWithError("lookup failed");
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
  std::vector<MdDigest> digests;
  for (const auto& md : mds) digests.push_back(md.digest);
  sqlite3* db = open_bare(cache);
  sqlite3_stmt* stmt = prepare_once(db, "\n  SELECT contents\n  FROM Microdescs\n  WHERE sha256_digest = ?\n");
  for (auto _ : state) {
    std::map<MdDigest, std::string> found;
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    for (const auto& digest : digests) {
      const HexText hex(digest);
      sqlite3_bind_text(stmt, 1, hex.view().data(), static_cast<int>(hex.view().size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        found.insert_or_assign(digest, std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
      }
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (found.size() != mds.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareSqliteLookupMicrodescs);

// A consensus-sized document with its metadata, stored in a fresh cache.
struct StoredConsensus {
  TempCache cache;
  std::unique_ptr<SqliteDirStore> store;
  std::string text;
  std::filesystem::path blob;
  StoredConsensus() {
    store = std::move(*SqliteDirStore::open(cache.dir, {}, OpenMode::read_write));
    const std::string signed_part = "network-status-version 3 microdesc\n";
    text = signed_part;
    for (int i = 0; text.size() < kConsensusBytes; ++i) {
      text += fmt::format("r relay{} AAAAAAAAAAAAAAAAAAAAAAAAAAA 2030-01-01 00:00:00 10.0.{}.{} 9001 0\n", i,
                          (i >> 8) & 255, i & 255);
    }
    const SystemTime valid_after = std::chrono::system_clock::now();
    auto lifetime = Lifetime::create(valid_after, valid_after + std::chrono::hours(1),
                                     valid_after + std::chrono::hours(3));
    const ConsensusMetadata meta{*lifetime, sha3_256(signed_part), sha3_256(text)};
    if (!store->store_consensus(meta, ConsensusFlavor::microdesc, false, text)) std::abort();
    blob = store->blob_dir_path() / ("con_microdesc_" + fmt::format("sha3-256-{}", hex_encode(meta.sha3_256_of_whole)));
  }
};

void BM_LoadLatestConsensus(benchmark::State& state) {
  StoredConsensus c;
  for (auto _ : state) {
    auto loaded = c.store->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
    if (!loaded || !loaded->has_value() || !input_text_from_bytes(**loaded)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_LoadLatestConsensus)->Unit(benchmark::kMillisecond);

void BM_BareMappedConsensus(benchmark::State& state) {
  StoredConsensus c;
  for (auto _ : state) {
    const int fd = ::open(c.blob.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    const std::string_view bytes(static_cast<const char*>(addr), size);
    benchmark::DoNotOptimize(sha3_256(bytes));
    benchmark::DoNotOptimize(validate_utf8(bytes));
    ::munmap(addr, size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_BareMappedConsensus)->Unit(benchmark::kMillisecond);

// The console report, plus each benchmark's median real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && !run.error_occurred && !medians_.contains(name)) {
        medians_[name] = run.GetAdjustedRealTime();  // a single run without repetitions
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::cout << "\nStore against the bare yardsticks (median real time, goal <= " << kGoalRatio << "x):\n";
    for (const auto& [ours, bare] : {std::pair{"BM_LookupMicrodescs", "BM_BareSqliteLookupMicrodescs"},
                                     std::pair{"BM_StoreMicrodescs", "BM_BareSqliteStoreMicrodescs"},
                                     std::pair{"BM_LoadLatestConsensus", "BM_BareMappedConsensus"}}) {
      const auto a = medians_.find(ours);
      const auto b = medians_.find(bare);
      if (a == medians_.end() || b == medians_.end() || b->second <= 0) continue;
      const double ratio = a->second / b->second;
      std::cout << fmt::format("  {:<22} {:.3f}x  {}\n", std::string_view(ours).substr(3), ratio,
                               ratio <= kGoalRatio ? "within goal" : "OVER GOAL");
    }
  }

 private:
  std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char** argv) {
  // Defaults for a fair comparison on a shared machine; flags given on the
  // command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string min_time = "--benchmark_min_time=0.2";
  for (std::string* flag : {&repetitions, &interleave, &aggregates, &min_time}) args.push_back(flag->data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
