#pragma once

// A thin RAII layer over the SQLite C interface: a connection, prepared
// statements with positional parameters, and deferred transactions that roll
// back unless committed. Failures are SqlError values, never exceptions.
//
// Thread-safety: a Database and its statements are used by one thread at a
// time (connections are opened without SQLite's internal mutex).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::tor_directory {

// One positional parameter: NULL, an integer or text.
using SqlParam = std::variant<std::monostate, std::int64_t, std::string_view>;

class Database;

class [[nodiscard]] Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds exactly as many values as it has
  // placeholders; another number is a parameter_count error.
  [[nodiscard]] core::Expected<void, SqlError> bind(std::span<const SqlParam> params);
  [[nodiscard]] core::Expected<void, SqlError> bind(std::initializer_list<SqlParam> params) {
    return bind(std::span<const SqlParam>(params.begin(), params.size()));
  }
  // true: a row is ready; false: the statement is done.
  [[nodiscard]] core::Expected<bool, SqlError> step();
  // Steps to the end of a statement that returns no rows.
  [[nodiscard]] core::Expected<void, SqlError> run();

  // Column values of the current row; a NULL or otherwise unfit value is a
  // bad_column error.
  [[nodiscard]] core::Expected<std::string, SqlError> column_text(int index) const;
  [[nodiscard]] core::Expected<std::int64_t, SqlError> column_int64(int index) const;
  [[nodiscard]] core::Expected<std::uint32_t, SqlError> column_u32(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] SqlError last_error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class [[nodiscard]] Database {
 public:
  // SQLite's default open flags: read-write, create, URI names, no mutex.
  static const int kDefaultFlags;
  static const int kReadOnlyFlags;
  static const int kReadWriteCreateFlags;

  // Opens the file with `flags`, waits up to `busy_timeout` for other
  // connections' locks, and turns foreign-key enforcement on (SQLite's own
  // default may be off).
  [[nodiscard]] static core::Expected<Database, SqlError> open(const std::filesystem::path& path, int flags,
                                                               std::chrono::milliseconds busy_timeout);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] core::Expected<Statement, SqlError> prepare(std::string_view sql);
  // Runs a batch of statements without parameters.
  [[nodiscard]] core::Expected<void, SqlError> exec_batch(const std::string& sql);
  // Prepares, binds and runs one statement; returns the rows it changed.
  [[nodiscard]] core::Expected<std::int64_t, SqlError> execute(std::string_view sql,
                                                              std::initializer_list<SqlParam> params = {});
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  [[nodiscard]] SqlError last_error(int code) const;

  sqlite3* db_ = nullptr;
};

// A transaction begun with "BEGIN DEFERRED". Destroyed without commit(), it
// rolls back if the connection is still inside it (errors of the rollback are
// ignored).
class [[nodiscard]] Transaction {
 public:
  [[nodiscard]] static core::Expected<Transaction, SqlError> begin(Database& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // On failure the transaction is rolled back.
  [[nodiscard]] core::Expected<void, SqlError> commit();
  void rollback() noexcept;
  [[nodiscard]] Database& db() const { return *db_; }

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;
};

} // namespace vorn::tor_directory
