#pragma once

// Helpers of the directory cache tests: a temporary cache directory, direct
// SQLite access from outside the store, shell commands, and log capture.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vorn/core/log.h"
#include "vorn/tor_directory/sha3.h"
#include "vorn/tor_directory/storage.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory::test {

inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets a file's modification time: the kernel stamps files with the machine's
// real time, which is not the clock a test runs its store on.
inline void set_modified(const std::filesystem::path& path, SystemTime when) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// A connection of our own to the cache database, as another program would have.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  // The first column of every row, as text ("" for NULL), joined by "|".
  std::string query(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      const auto* text = sqlite3_column_text(stmt, 0);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  long count(const std::string& table) { return std::stol(query("SELECT COUNT(*) FROM " + table)); }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tordir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    cache_ = root_ / "cache";
    sink_ = std::make_shared<core::CapturingLogSink>();
    core::process_logger().configure(*core::LogFilter::parse("warn"), {sink_});
  }
  void TearDown() override {
    core::process_logger().configure(*core::LogFilter::parse("warn"), {core::make_stderr_log_sink()});
    std::filesystem::remove_all(root_);
  }

  std::unique_ptr<SqliteDirStore> open_store(OpenMode mode = OpenMode::read_write, StoreOptions options = {}) {
    auto store = SqliteDirStore::open(cache_, PermissionPolicy{}, mode, options);
    EXPECT_TRUE(store) << (store ? "" : store.error().report());
    return store ? std::move(*store) : nullptr;
  }
  std::filesystem::path db_path() const { return cache_ / "dir.sqlite3"; }
  std::filesystem::path blobs() const { return cache_ / "dir_blobs"; }

  bool logged(std::string_view needle) const {
    for (const auto& record : sink_->records()) {
      if (record.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path root_;
  std::filesystem::path cache_;
  std::shared_ptr<core::CapturingLogSink> sink_;
};

inline SystemTime at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// A consensus document and its metadata, valid from `valid_after` for three hours.
struct TestConsensus {
  std::string text;
  ConsensusMetadata meta;
};

inline TestConsensus make_consensus(SystemTime valid_after, std::string_view tag) {
  using std::chrono::hours;
  const std::string signed_part = "network-status-version 3 microdesc\nvalid-after " + std::string(tag) + "\n";
  std::string text = signed_part + "directory-signature sig-" + std::string(tag) + "\n";
  Sha3_256 hasher;
  hasher.update(signed_part);
  const Sha3Digest signed_digest = hasher.digest();
  hasher.update(text.substr(signed_part.size()));
  auto lifetime = Lifetime::create(valid_after, valid_after + hours(1), valid_after + hours(3));
  return {text, ConsensusMetadata{*lifetime, signed_digest, hasher.digest()}};
}

} // namespace vorn::tor_directory::test
