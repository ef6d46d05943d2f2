#pragma once

// A thin RAII layer over the SQLite C interface: a connection, prepared
// statements with positional parameters (also kept per connection for reuse),
// and deferred transactions that roll back unless committed. Failures are
// SqlError values, never exceptions.
//
// Thread-safety: a Database and its statements are used by one thread at a
// time (connections are opened without SQLite's internal mutex).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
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
  // As bind(), without copying the texts: they must stay alive and unchanged
  // until the statement is reset or bound again (for keys bound in loops).
  [[nodiscard]] core::Expected<void, SqlError> bind_borrowed(std::span<const SqlParam> params);
  // true: a row is ready; false: the statement is done.
  [[nodiscard]] core::Expected<bool, SqlError> step();
  // Steps to the end of a statement that returns no rows.
  [[nodiscard]] core::Expected<void, SqlError> run();
  // Ends the current execution (releasing what it holds) and clears the
  // bindings, so the statement can wait for its next use.
  void reset() noexcept;

  // Column values of the current row; a NULL or otherwise unfit value is a
  // bad_column error.
  [[nodiscard]] core::Expected<std::string, SqlError> column_text(int index) const;
  [[nodiscard]] core::Expected<std::int64_t, SqlError> column_int64(int index) const;
  [[nodiscard]] core::Expected<std::uint32_t, SqlError> column_u32(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  enum class TextLifetime { copied, borrowed };
  [[nodiscard]] core::Expected<void, SqlError> bind_with(std::span<const SqlParam> params, TextLifetime lifetime);
  [[nodiscard]] SqlError last_error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement kept by its connection, lent out for one use: when the handle
// goes, the statement is reset so that it holds no lock while it waits. Take
// one handle per statement text at a time.
class [[nodiscard]] CachedStatement {
 public:
  explicit CachedStatement(Statement& stmt) : stmt_(&stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (stmt_ != nullptr) stmt_->reset();
  }

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_ = nullptr;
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
  // The statement for `sql`, prepared on first use and kept until the
  // connection closes (for statements run often, such as batch lookups).
  [[nodiscard]] core::Expected<CachedStatement, SqlError> prepare_cached(std::string_view sql);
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
  // Finalized before the connection closes.
  std::map<std::string, Statement, std::less<>> cached_;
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
