#include "vorn/tor_directory/sqlite_db.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace vorn::tor_directory {

namespace {

SqlError error_of(sqlite3* db, int code) {
  SqlError error;
  error.source = SqlError::Source::sqlite;
  error.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  if ((error.extended_code & 0xff) != (code & 0xff)) error.extended_code = code;
  error.code = code & 0xff;
  error.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return error;
}

SqlError bad_column(int index, std::string_view what) {
  return SqlError{SqlError::Source::bad_column, 0, 0, fmt::format("column {}: {}", index, what)};
}

} // namespace

const int Database::kDefaultFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
const int Database::kReadOnlyFlags = SQLITE_OPEN_READONLY;
const int Database::kReadWriteCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqlError Statement::last_error(int code) const { return error_of(db_, code); }

core::Expected<void, SqlError> Statement::bind(std::span<const SqlParam> params) {
  return bind_with(params, TextLifetime::copied);
}

core::Expected<void, SqlError> Statement::bind_borrowed(std::span<const SqlParam> params) {
  return bind_with(params, TextLifetime::borrowed);
}

core::Expected<void, SqlError> Statement::bind_with(std::span<const SqlParam> params, TextLifetime lifetime) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return core::unexpected(SqlError{SqlError::Source::parameter_count, 0, 0,
                                     fmt::format("expected {}, got {}", expected, params.size())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&params[i])) {
      rc = sqlite3_bind_text64(stmt_, index, text->data(), text->size(),
                               lifetime == TextLifetime::borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt_, index, *number);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) return core::unexpected(last_error(rc));
  }
  return {};
}

core::Expected<bool, SqlError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqlError error = last_error(rc);
  sqlite3_reset(stmt_);
  return core::unexpected(std::move(error));
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

core::Expected<void, SqlError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return core::unexpected(row.error());
    if (!*row) return {};
  }
}

core::Expected<std::string, SqlError> Statement::column_text(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) return core::unexpected(bad_column(index, "out of range"));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return core::unexpected(bad_column(index, "NULL where text was expected"));
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    return core::unexpected(bad_column(index, "not text"));
  }
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

core::Expected<std::int64_t, SqlError> Statement::column_int64(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) return core::unexpected(bad_column(index, "out of range"));
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return core::unexpected(bad_column(index, "not an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

core::Expected<std::uint32_t, SqlError> Statement::column_u32(int index) const {
  auto value = column_int64(index);
  if (!value) return core::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return core::unexpected(bad_column(index, "out of range for u32"));
  }
  return static_cast<std::uint32_t>(*value);
}

core::Expected<Database, SqlError> Database::open(const std::filesystem::path& path, int flags,
                                                  std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return core::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (const int busy = sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())); busy != SQLITE_OK) {
    return core::unexpected(error_of(raw, busy));
  }
  if (auto fk = db.exec_batch("PRAGMA foreign_keys = ON;"); !fk) return core::unexpected(fk.error());
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::move(other.cached_)) {
  other.cached_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    cached_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::move(other.cached_);
    other.cached_.clear();
  }
  return *this;
}

Database::~Database() {
  cached_.clear();
  sqlite3_close_v2(db_);
}

SqlError Database::last_error(int code) const { return error_of(db_, code); }

core::Expected<Statement, SqlError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

core::Expected<CachedStatement, SqlError> Database::prepare_cached(std::string_view sql) {
  if (auto found = cached_.find(sql); found != cached_.end()) return CachedStatement(found->second);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::unexpected(last_error(rc));
  }
  auto [inserted, _] = cached_.emplace(std::string(sql), Statement(db_, stmt));
  return CachedStatement(inserted->second);
}

core::Expected<void, SqlError> Database::exec_batch(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::unexpected(last_error(rc));
  return {};
}

core::Expected<std::int64_t, SqlError> Database::execute(std::string_view sql,
                                                         std::initializer_list<SqlParam> params) {
  auto stmt = prepare(sql);
  if (!stmt) return core::unexpected(stmt.error());
  if (auto bound = stmt->bind(params); !bound) return core::unexpected(bound.error());
  if (auto ran = stmt->run(); !ran) return core::unexpected(ran.error());
  return changes();
}

bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

core::Expected<Transaction, SqlError> Transaction::begin(Database& db) {
  if (auto begun = db.exec_batch("BEGIN DEFERRED"); !begun) return core::unexpected(begun.error());
  return Transaction(db);
}

core::Expected<void, SqlError> Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (auto committed = db->exec_batch("COMMIT"); !committed) {
    if (db->in_transaction()) (void)db->exec_batch("ROLLBACK");
    return committed;
  }
  return {};
}

void Transaction::rollback() noexcept {
  Database* db = std::exchange(db_, nullptr);
  if (db != nullptr && db->in_transaction()) (void)db->exec_batch("ROLLBACK");
}

} // namespace vorn::tor_directory
