#include "vorn/tor_directory/storage/sqlite.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "sqlite_util.h"
#include "vorn/core/log.h"

namespace vorn::tor_directory {

namespace {

using storage_detail::kLogTarget;

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

constexpr const char* kInstallV0 = R"(
CREATE TABLE TorSchemaMeta (
  name TEXT NOT NULL PRIMARY KEY,
  version INTEGER NOT NULL,
  readable_by INTEGER NOT NULL
);
INSERT INTO TorSchemaMeta (name, version, readable_by) VALUES ( 'TorDirStorage', 0, 0 );
CREATE TABLE ExtDocs (
  digest TEXT PRIMARY KEY NOT NULL,
  created DATE NOT NULL,
  expires DATE NOT NULL,
  type TEXT NOT NULL,
  filename TEXT NOT NULL
);
CREATE TABLE Microdescs (
  sha256_digest TEXT PRIMARY KEY NOT NULL,
  last_listed DATE NOT NULL,
  contents BLOB NOT NULL
);
CREATE TABLE Authcerts (
  id_digest TEXT NOT NULL,
  sk_digest TEXT NOT NULL,
  published DATE NOT NULL,
  expires DATE NOT NULL,
  contents BLOB NOT NULL,
  PRIMARY KEY (id_digest, sk_digest)
);
CREATE TABLE Consensuses (
  valid_after DATE NOT NULL,
  fresh_until DATE NOT NULL,
  valid_until DATE NOT NULL,
  flavor TEXT NOT NULL,
  pending BOOLEAN NOT NULL,
  sha3_of_signed_part TEXT NOT NULL,
  digest TEXT NOT NULL,
  FOREIGN KEY (digest) REFERENCES ExtDocs (digest) ON DELETE CASCADE
);
CREATE INDEX Consensuses_vu on CONSENSUSES(valid_until);
)";

constexpr const char* kUpgradeV0ToV1 = R"(
CREATE TABLE RouterDescs (
  sha1_digest TEXT PRIMARY KEY NOT NULL,
  published DATE NOT NULL,
  contents BLOB NOT NULL
);
)";

constexpr const char* kUpgradeV1ToV2 = R"(
CREATE TABLE BridgeDescs (
  bridge_line TEXT PRIMARY KEY NOT NULL,
  fetched DATE NOT NULL,
  until DATE NOT NULL,
  contents BLOB NOT NULL
);
)";

constexpr const char* kUpgradeV2ToV3 = R"(
CREATE TABLE ProtocolStatus (
  zero INTEGER PRIMARY KEY NOT NULL,
  date DATE NOT NULL,
  statuses TEXT NOT NULL
);
)";

// Marks the consensus rows this program writes: it stores a consensus only
// once its signatures check, so a pending row of its own is safe to keep when
// another process takes the cache over. Rows an older program wrote (before
// this step, or beside it, since it leaves the column to its default) may
// never have been checked; they get 0.
constexpr const char* kUpgradeV3ToV4 = R"(
ALTER TABLE Consensuses ADD COLUMN checked BOOLEAN NOT NULL DEFAULT 0;
)";

constexpr std::string_view kUpdateVersion = "UPDATE TorSchemaMeta SET version=? WHERE version<?;";

core::Expected<void, SqlError> upgrade_from(Database& db, std::uint32_t version) {
  struct Step {
    std::uint32_t to;
    const char* script;
  };
  static constexpr Step kSteps[] = {
      {1, kUpgradeV0ToV1}, {2, kUpgradeV1ToV2}, {3, kUpgradeV2ToV3}, {4, kUpgradeV3ToV4}};
  for (const Step& step : kSteps) {
    if (version >= step.to) continue;
    if (auto ran = db.exec_batch(step.script); !ran) return ran;
    const auto to = static_cast<std::int64_t>(step.to);
    if (auto updated = db.execute(kUpdateVersion, {to, to}); !updated) return core::unexpected(updated.error());
  }
  return {};
}

StoreResult<void> check_schema(Database& db, bool readonly) {
  VORN_SQL_ASSIGN(tx, Transaction::begin(db));
  VORN_SQL_ASSIGN(count_stmt,
                  db.prepare("SELECT COUNT(name) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
  VORN_SQL_ASSIGN(has_count, count_stmt.step());
  if (!has_count) return core::unexpected(DirMgrError::from_sql(SqlError{SqlError::Source::no_row}));
  VORN_SQL_ASSIGN(table_count, count_stmt.column_u32(0));

  if (table_count == 0) {
    if (readonly) return core::unexpected(DirMgrError(DirMgrError::ReadOnlyStorage{{ReadOnlyStoreError::NoDatabase{}}}));
    VORN_SQL_TRY(db.exec_batch(kInstallV0));
    VORN_SQL_TRY(upgrade_from(db, 0));
    VORN_SQL_TRY(tx.commit());
    return {};
  }

  VORN_SQL_ASSIGN(meta_stmt,
                  db.prepare("SELECT version, readable_by FROM TorSchemaMeta WHERE name = 'TorDirStorage'"));
  VORN_SQL_ASSIGN(has_meta, meta_stmt.step());
  if (!has_meta) return core::unexpected(DirMgrError::from_sql(SqlError{SqlError::Source::no_row}));
  VORN_SQL_ASSIGN(version, meta_stmt.column_u32(0));
  VORN_SQL_ASSIGN(readable_by, meta_stmt.column_u32(1));

  if (version < kSchemaVersion && !readonly) {
    VORN_SQL_TRY(upgrade_from(db, version));
    VORN_SQL_TRY(tx.commit());
    return {};
  }
  // A reader needs none of what the last step added: an older owner's cache
  // stays readable beside it.
  if (version < kOldestReadableSchemaVersion) {
    return core::unexpected(DirMgrError(DirMgrError::ReadOnlyStorage{
        {ReadOnlyStoreError::IncompatibleSchema{version, kOldestReadableSchemaVersion}}}));
  }
  if (readable_by > kSchemaVersion) {
    return core::unexpected(DirMgrError(DirMgrError::UnrecognizedSchema{readable_by, kSchemaVersion}));
  }
  return {};  // the transaction ends without changes
}

// Creates `path` and any missing parents, each 0700.
core::Expected<void, PermissionError> create_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (component == partial.root_path() || component.empty()) continue;
    if (::mkdir(partial.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      PermissionError error;
      error.kind = PermissionError::Kind::io;
      error.path = partial;
      error.os_error = errno;
      return core::unexpected(std::move(error));
    }
  }
  return {};
}

// Creates an empty, owner-only database file so SQLite does not create one
// readable by everyone: the cache holds bridge lines.
// How often a process waits on the cache owner's new database looks again.
constexpr std::chrono::milliseconds kOwnerPreparingPoll{20};
// How long an older schema is taken for the owner's upgrade in progress. The
// upgrade is one short transaction just after the owner takes the lock; an
// older program holding the lock never upgrades, and waiting the whole busy
// time-out on it would only delay the same failure at every start.
constexpr std::chrono::milliseconds kOwnerUpgradeGrace{250};

// The failures of a read-only open while the lock holder is still making its
// database: none there yet, or an empty file.
bool owner_is_creating(const DirMgrError& error) {
  if (const auto* ro = error.get<DirMgrError::ReadOnlyStorage>()) {
    return std::holds_alternative<ReadOnlyStoreError::NoDatabase>(ro->error.value);
  }
  const auto* sql = error.get<DirMgrError::SqliteError>();
  return sql != nullptr && sql->error && sql->error->source == SqlError::Source::sqlite &&
         sql->error->code == SQLITE_CANTOPEN;
}

// A database of an older schema, which the lock holder may be upgrading.
bool is_older_schema(const DirMgrError& error) {
  const auto* ro = error.get<DirMgrError::ReadOnlyStorage>();
  return ro != nullptr && std::holds_alternative<ReadOnlyStoreError::IncompatibleSchema>(ro->error.value);
}

void precreate_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) ::close(fd);
}

StoreResult<void> check_file(const PermissionPolicy& policy, const std::filesystem::path& path) {
  auto checked = check_path(policy, path, ExpectedType::regular_file);
  if (!checked && checked.error().kind != PermissionError::Kind::not_found) {
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{checked.error()}));
  }
  return {};
}

// Opens the blob directory, first making it (0700, with any missing
// parents) when `create` and it is not there; what it holds is checked too.
StoreResult<core::UniqueFd> open_blob_dir(const PermissionPolicy& policy, const std::filesystem::path& path,
                                          bool create) {
  if (create) {
    auto exists = check_path(policy, path, ExpectedType::directory);
    if (!exists && exists.error().kind == PermissionError::Kind::not_found) {
      if (auto created = create_private_dirs(path); !created) {
        return core::unexpected(DirMgrError(DirMgrError::CacheAccess{created.error()}));
      }
    }
  }
  if (auto checked = check_path(policy, path, ExpectedType::directory, CheckContents::yes); !checked) {
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{checked.error()}));
  }
  core::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    PermissionError error;
    error.kind = errno == ENOENT ? PermissionError::Kind::not_found : PermissionError::Kind::io;
    error.path = path;
    error.os_error = errno;
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{std::move(error)}));
  }
  return dir;
}

// Whether the open directory `fd` no longer has a name (it was removed, and
// perhaps another made under its name).
bool directory_was_removed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

} // namespace

SqliteDirStore::SqliteDirStore(Database db, std::filesystem::path cache_dir, PermissionPolicy policy,
                               core::UniqueFd blob_dir, std::optional<LockFile> lock, StoreOptions options)
    : lock_(std::move(lock)),
      db_(std::move(db)),
      cache_dir_(std::move(cache_dir)),
      db_path_(cache_dir_ / kDatabaseFileName),
      lock_path_(cache_dir_ / kLockFileName),
      blob_path_(cache_dir_ / kBlobDirName),
      policy_(policy),
      blob_dir_(std::move(blob_dir)),
      options_(options) {}

SqliteDirStore::~SqliteDirStore() = default;

StoreResult<std::unique_ptr<SqliteDirStore>> SqliteDirStore::open(const std::filesystem::path& cache_dir_in,
                                                                  const PermissionPolicy& policy, OpenMode mode,
                                                                  const StoreOptions& options) {
  std::error_code ec;
  std::filesystem::path cache_dir = std::filesystem::absolute(cache_dir_in, ec).lexically_normal();
  if (ec) cache_dir = cache_dir_in;
  const auto db_path = cache_dir / kDatabaseFileName;
  const auto blob_path = cache_dir / kBlobDirName;
  const auto lock_path = cache_dir / kLockFileName;
  const bool want_write = mode == OpenMode::read_write;

  auto opened_dir = open_blob_dir(policy, blob_path, want_write);
  if (!opened_dir) return core::unexpected(std::move(opened_dir).error());
  core::UniqueFd blob_dir = std::move(*opened_dir);
  VORN_TRY(check_file(policy, lock_path));
  VORN_TRY(check_file(policy, db_path));

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> older_schema_since;
  bool waiting = false;
  for (;;) {
    std::optional<LockFile> lock;
    if (want_write) {
      auto locked = LockFile::try_lock(lock_path);
      if (!locked) return core::unexpected(DirMgrError::lock_file(locked.error()));
      lock = std::move(*locked);
    }
    const bool readonly = !lock.has_value();
    if (!readonly) precreate_private_file(db_path);

    // On any failure from here on, `lock` releases the cache lock as it goes.
    auto opened = [&]() -> StoreResult<Database> {
      VORN_SQL_ASSIGN(db, Database::open(db_path, readonly ? Database::kReadOnlyFlags : Database::kReadWriteCreateFlags,
                                         options.busy_timeout));
      VORN_TRY(check_schema(db, readonly));
      return std::move(db);
    }();
    if (opened) {
      std::unique_ptr<SqliteDirStore> store(
          new SqliteDirStore(std::move(*opened), cache_dir, policy, std::move(blob_dir), std::move(lock), options));
      if (!readonly) {
        store->remove_stale_temp_blobs();
        store->remove_unfinished_consensuses();
      }
      return store;
    }
    // The owner creates (or upgrades) the database in its own open, just
    // after taking the lock: a process started beside it finds no database,
    // or an old one, for a moment. Wait for it (or for the lock) as long as
    // for a busy database, instead of failing to start.
    const auto now = std::chrono::steady_clock::now();
    if (!want_write || !readonly || now - started >= options.busy_timeout) {
      return core::unexpected(std::move(opened).error());
    }
    if (is_older_schema(opened.error())) {
      if (!older_schema_since) older_schema_since = now;
      if (now - *older_schema_since >= kOwnerUpgradeGrace) return core::unexpected(std::move(opened).error());
    } else if (!owner_is_creating(opened.error())) {
      return core::unexpected(std::move(opened).error());
    }
    if (!waiting) {
      waiting = true;
      VORN_INFO(kLogTarget, "Another process holds the directory cache and has not finished making its database; "
                            "waiting for it");
    }
    std::this_thread::sleep_for(kOwnerPreparingPoll);
  }
}

StoreResult<void> SqliteDirStore::reopen_blob_dir_if_removed(bool create) {
  if (!directory_was_removed(blob_dir_.get())) return {};
  auto reopened = open_blob_dir(policy_, blob_path_, create);
  if (!reopened) {
    // A reader cannot make it: until the owner does, the removed directory
    // reads as an empty one, so every blob it lists counts as vanished.
    const auto* access = reopened.error().get<DirMgrError::CacheAccess>();
    if (!create && access != nullptr && access->error.kind == PermissionError::Kind::not_found) return {};
    return core::unexpected(std::move(reopened).error());
  }
  if (create) {
    VORN_WARN(kLogTarget, fmt::format("Blob directory {} was removed; using it as made again", blob_path_.string()));
  }
  blob_dir_ = std::move(*reopened);
  return {};
}

StoreResult<int> SqliteDirStore::blob_dir() {
  VORN_TRY(reopen_blob_dir_if_removed(!is_readonly()));
  return blob_dir_.get();
}

StoreResult<bool> SqliteDirStore::upgrade_to_readwrite() {
  if (lock_) return true;
  auto locked = LockFile::try_lock(lock_path_);
  if (!locked) return core::unexpected(DirMgrError::lock_file(locked.error()));
  if (!locked->has_value()) return false;
  // The new connection enforces foreign keys like every other one.
  precreate_private_file(db_path_);
  auto db = Database::open(db_path_, Database::kDefaultFlags, options_.busy_timeout);
  if (!db) return core::unexpected(DirMgrError::from_sql(db.error()));  // `locked` unlocks on return
  // The owner may have left a database other than the one we read: cleared
  // (so no tables at all) or made unreadable by a newer program. Writing into
  // either would fail every later call, so it is checked as an open would.
  VORN_TRY(check_schema(*db, false));
  // The directory a reader opened may have been removed and made again by
  // the owner since (or not yet made again): writes go to the one there now.
  VORN_TRY(reopen_blob_dir_if_removed(true));
  db_ = std::move(*db);
  lock_ = std::move(**locked);
  VORN_DEBUG(kLogTarget, "Directory cache is now read-write");
  remove_stale_temp_blobs();
  remove_unfinished_consensuses();
  return true;
}

} // namespace vorn::tor_directory
