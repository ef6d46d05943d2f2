/*
 * Checks directory manager errors against a table that gives, for each variant, the expected text,
 * kind, bootstrap class, cache-failure flag and presence of a cause. The first test walks the
 * table and compares each row's position with the variant index, so the table and the variant
 * declaration have to change together. The later tests cover what one row per variant can't show:
 * answers that depend on the payload, such as the document source, the SQLite code or the
 * permission kind. One test changes the HOME variable of the whole process while it runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {
namespace {

using K = ErrorKind;
using C = BootstrapClass;

// Stands in for a real JSON, signature or spawn failure: those variants take their cause as a
// shared pointer to a const error, so a plain text is enough to fill them.
std::shared_ptr<const MessageError> msg(std::string text) {
  return std::make_shared<const MessageError>(MessageError{std::move(text)});
}

// Callers choose just the kind, because the kind is what decides the resulting ErrorKind; the path
// is a fixed sample.
PermissionError perm(PermissionError::Kind kind) {
  PermissionError error;
  error.kind = kind;
  error.path = "/var/cache/tor";
  return error;
}

// One expected outcome per variant. The error is held by value, so a row stays valid after the
// table function's locals are gone.
struct Row {
  // Serves twice: as the trace label on a failure and as the prefix that debug() must start with,
  // so it has to match the variant's spelling exactly.
  const char* name;
  DirMgrError error;
  const char* text;
  K kind;
  C klass;
  // Does not mean that the local cache failed: CacheCorruption and BadJsonInCache expect false,
  // while Unwanted, DirClientError and other rows about bad answers from a directory server expect
  // true.
  bool cache_failure;
  // Says whether underlying() yields a value, not whether the error was built from another one:
  // LockFile is made from an I/O error and still expects false.
  bool has_cause;
};

// Rows must follow the declaration order of DirMgrError::Variant. A new variant needs its row at
// the same position, or the size or index check fails.
std::vector<Row> table() {
  // Feeds both the LockFile and the CacheFile row. Both report cache_access_failed, but only
  // CacheFile exposes this error as its cause.
  const auto io = core::FsError::from_errno(EACCES, "open");
  // Some answers hold only for the payload chosen here. NetDocError and ConsensusInvalid use a
  // directory server as source, and a local cache would turn their kind into cache_corrupted.
  // SqliteError uses SQLITE_CORRUPT, and other codes give other kinds. ExternalDirProvider expects
  // back the very kind it is built with.
  return {
      {"Unwanted", DirMgrError::Unwanted{"Certificate we didn't request"},
       "Received an object we didn't ask for: Certificate we didn't request", K::tor_protocol_violation, C::nonfatal,
       true, false},
      {"NetDirOlder", DirMgrError::NetDirOlder{}, "Downloaded netdir is older than the one we have",
       K::tor_directory_error, C::nonfatal, false, false},
      {"NoDownloadSupport", DirMgrError::NoDownloadSupport{},
       "Tried to download information on a DirMgr with no download support", K::not_implemented, C::fatal, false,
       false},
      {"CacheCorruption", DirMgrError::CacheCorruption{"inconsistent lifetime in database"},
       "Corrupt cache: inconsistent lifetime in database", K::cache_corrupted, C::fatal, false, false},
      {"SqliteError", DirMgrError::from_sql(SqlError{SqlError::Source::sqlite, SQLITE_CORRUPT, SQLITE_CORRUPT, "x"}),
       "Error from sqlite database", K::cache_corrupted, C::fatal, false, true},
      {"ReadOnlyStorage", DirMgrError::ReadOnlyStorage{{ReadOnlyStoreError::NoDatabase{}}},
       "Failed to create read-only store", K::local_resource_already_in_use, C::fatal, false, true},
      {"UnrecognizedSchema", DirMgrError::UnrecognizedSchema{5, 3},
       "Unrecognized data storage schema v5. (We support v3)", K::cache_corrupted, C::fatal, false, false},
      {"DirectoryNotPresent", DirMgrError::DirectoryNotPresent{}, "Directory not present or not up-to-date",
       K::directory_expired, C::fatal, false, false},
      {"UnrecognizedAuthorities", DirMgrError::UnrecognizedAuthorities{},
       "Authorities on consensus are not the ones we expect", K::tor_protocol_violation, C::nonfatal, true, false},
      {"ManagerDropped", DirMgrError::ManagerDropped{}, "Dirmgr has been dropped; background tasks exiting",
       K::arti_shutting_down, C::fatal, false, false},
      {"CantAdvanceState", DirMgrError::CantAdvanceState{}, "Unable to finish bootstrapping a directory",
       K::tor_access_failed, C::reset, false, false},
      {"LockFile", DirMgrError::lock_file(io), "Unable to access lock file", K::cache_access_failed, C::fatal, false,
       false},
      {"CacheFile", DirMgrError::cache_file("saving", "/var/cache/x", io),
       "Error while saving cache file /var/cache/x", K::cache_access_failed, C::fatal, false, true},
      {"ConsensusDiffError", DirMgrError::ConsensusDiffError{{"bad diff"}}, "Problem applying consensus diff",
       K::tor_protocol_violation, C::nonfatal, true, true},
      {"BadUtf8FromDirectory", DirMgrError::BadUtf8FromDirectory{{"\xff", {0, 1}}},
       "Invalid utf-8 from directory server", K::tor_protocol_violation, C::nonfatal, true, true},
      {"BadUtf8InCache", DirMgrError::BadUtf8InCache{{3, 1}}, "Invalid utf-8 in directory cache", K::cache_corrupted,
       C::fatal, false, true},
      {"BadHexInCache", DirMgrError::BadHexInCache{{HexError::Kind::odd_length}},
       "Invalid hexadecimal id in directory cache", K::cache_corrupted, C::fatal, false, true},
      {"BadJsonInCache", DirMgrError::BadJsonInCache{msg("eof")}, "Invalid JSON in directory cache",
       K::cache_corrupted, C::fatal, false, true},
      {"NetDocError", DirMgrError::NetDocError{DocumentSource::dir_server(), {"bad"}},
       "Invalid document from directory server", K::tor_protocol_violation, C::nonfatal, true, true},
      {"ConsensusInvalid", DirMgrError::ConsensusInvalid{DocumentSource::dir_server(), {"bad"}},
       "Could not validate consensus from directory server", K::tor_protocol_violation, C::reset, true, true},
      {"UntimelyObject", DirMgrError::UntimelyObject{{TimeValidityError::Kind::expired, std::chrono::seconds(5)}},
       "Directory object expired or not yet valid", K::tor_protocol_violation, C::nonfatal, true, true},
      {"DirClientError", DirMgrError::DirClientError{{"timeout", K::tor_directory_error}},
       "Problem downloading directory object", K::tor_directory_error, C::nonfatal, true, true},
      {"SignatureError", DirMgrError::SignatureError{msg("bad sig")}, "Invalid signatures", K::tor_protocol_violation,
       C::nonfatal, true, true},
      {"OfflineMode", DirMgrError::OfflineMode{}, "Tried to bootstrap a DirMgr that was configured as offline-only",
       K::bad_api_usage, C::fatal, false, false},
      {"CacheAccess", DirMgrError::CacheAccess{perm(PermissionError::Kind::not_found)},
       "Problem accessing cache directory", K::cache_access_failed, C::fatal, false, true},
      {"CachePermissions", DirMgrError::CachePermissions{perm(PermissionError::Kind::bad_permission)},
       "Problem accessing cache directory", K::fs_permissions, C::fatal, false, true},
      {"Spawn", DirMgrError::Spawn{"directory updater task", msg("runtime gone")},
       "Unable to spawn directory updater task", K::reactor_shutting_down, C::fatal, false, true},
      {"ExternalDirProvider", DirMgrError::ExternalDirProvider{msg("provider went away"), K::invalid_config},
       "Error from external directory provider", K::invalid_config, C::fatal, false, true},
      {"Bug", DirMgrError::bug("oops", "here"), "Internal programming issue", K::internal, C::fatal, false, true},
  };
}

TEST(DirMgrErrorTest, EveryVariantHasItsTextKindClassAndCause) {
  const auto rows = table();
  // Stops the test before the loop if a variant has no row. Together with the index check below,
  // equal sizes prove that each alternative is covered exactly once.
  ASSERT_EQ(rows.size(), std::variant_size_v<DirMgrError::Variant>);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Without the trace, a failure inside the loop would give the line but not the row it came
    // from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.value().index(), i) << "declaration order";
    EXPECT_EQ(row.error.text(), row.text);
    EXPECT_EQ(row.error.kind(), row.kind) << describe(row.error.kind());
    EXPECT_EQ(row.error.bootstrap_class(), row.klass);
    EXPECT_EQ(row.error.is_cache_failure(), row.cache_failure);
    EXPECT_EQ(row.error.underlying().has_value(), row.has_cause);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // debug() begins with the variant name; a mismatch gives npos.
    EXPECT_EQ(row.error.debug().rfind(row.name, 0), 0u) << row.error.debug();
    // A caller that prints the text and then the cause would show the cause twice if the text
    // already held it. Sample causes must therefore not occur in the text by chance, and an empty
    // cause would fail as well, because find returns 0 for it.
    if (auto cause = row.error.underlying()) {
      EXPECT_EQ(row.error.text().find(*cause), std::string::npos) << "text must not include its cause";
    }
  }
}

// The same pair of versions, 5 found and 3 supported, is checked at two levels: as an error of its
// own, where the text names both, and nested in ReadOnlyStorage, where only the cause and the
// debug form do.
TEST(DirMgrErrorTest, SchemaErrorsSayWhichVersionsAndReadOnlyHidesItsCause) {
  const DirMgrError unrecognized = DirMgrError::UnrecognizedSchema{5, 3};
  EXPECT_EQ(unrecognized.text(), "Unrecognized data storage schema v5. (We support v3)");
  const DirMgrError read_only =
      DirMgrError::ReadOnlyStorage{{ReadOnlyStoreError::IncompatibleSchema{5, 3}}};
  EXPECT_EQ(read_only.text(), "Failed to create read-only store");
  // Comparing the optional directly with a string is false when it is empty, so a missing cause
  // fails here without being dereferenced.
  EXPECT_EQ(read_only.underlying(), "Incompatible data storage schema v5. (We expected v3)");
  EXPECT_EQ(read_only.debug(), "ReadOnlyStorage(IncompatibleSchema { schema: 5, supported: 3 })");
  EXPECT_EQ(DirMgrError(DirMgrError::ReadOnlyStorage{{ReadOnlyStoreError::NoDatabase{}}}).underlying(),
            "The database could not be found.");
}

// The table covers these variants with a server as source; here the local cache turns the same
// NetDocError from a protocol violation into a corrupted cache.
TEST(DirMgrErrorTest, DocumentSourceDecidesTextAndKind) {
  const DirMgrError local = DirMgrError::NetDocError{DocumentSource::local_cache(), {"x"}};
  EXPECT_EQ(local.text(), "Invalid document from local cache");
  EXPECT_EQ(local.kind(), K::cache_corrupted);
  // A named server is appended to the text. Without a name the text ends at "directory server", as
  // the table row expects.
  const DirMgrError server = DirMgrError::NetDocError{DocumentSource::dir_server("cache at 1.2.3.4"), {"x"}};
  EXPECT_EQ(server.text(), "Invalid document from directory server cache at 1.2.3.4");
  EXPECT_EQ(DirMgrError(DirMgrError::ConsensusInvalid{DocumentSource::local_cache(), {"x"}}).kind(),
            K::cache_corrupted);
  EXPECT_EQ(DocumentSource::local_cache().debug(), "LocalCache");
  EXPECT_EQ(DocumentSource::dir_server().debug(), "DirServer { source: None }");
}

// from_sql sorts failures into two groups: codes that stay a SqliteError with a kind of their own,
// and codes such as SQLITE_MISUSE that come out as an internal error.
TEST(DirMgrErrorTest, SqliteFailuresConvertByPrimaryCode) {
  struct Case {
    int code;
    bool is_sqlite_error;
    K kind;
  };
  const Case cases[] = {
      {SQLITE_CORRUPT, true, K::cache_corrupted},   {SQLITE_IOERR_READ, true, K::cache_access_failed},
      {SQLITE_CANTOPEN, true, K::cache_access_failed}, {SQLITE_FULL, true, K::cache_access_failed},
      {SQLITE_NOTADB, true, K::invalid_config},      {SQLITE_BUSY, true, K::local_resource_already_in_use},
      {SQLITE_LOCKED, true, K::local_resource_already_in_use},
      {SQLITE_READONLY, false, K::internal},         {SQLITE_CONSTRAINT, false, K::internal},
      {SQLITE_ERROR, false, K::internal},            {SQLITE_MISUSE, false, K::internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // SqlError takes the primary and the extended code. The low byte of an extended code is its
    // primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR. The other codes
    // in the list are primary already, so the mask leaves them unchanged.
    const auto error = DirMgrError::from_sql(SqlError{SqlError::Source::sqlite, c.code & 0xff, c.code, "m"});
    EXPECT_EQ(error.is<DirMgrError::SqliteError>(), c.is_sqlite_error);
    EXPECT_EQ(error.kind(), c.kind);
  }
  // Busy is worth another attempt; other SQLite failures end the bootstrap.
  EXPECT_EQ(DirMgrError::from_sql(SqlError{SqlError::Source::sqlite, SQLITE_BUSY, SQLITE_BUSY, ""}).bootstrap_class(),
            C::reset);
  // A missing row carries no SQLite code, so the source alone has to lead to the Bug variant.
  const auto no_row = DirMgrError::from_sql(SqlError{SqlError::Source::no_row});
  // Has to stop the test on a mismatch, because the pointer from get is dereferenced on the next
  // line.
  ASSERT_TRUE(no_row.is<DirMgrError::Bug>());
  EXPECT_EQ(no_row.get<DirMgrError::Bug>()->error.message, "sqlite detected bug");
  EXPECT_EQ(no_row.kind(), K::internal);
}

TEST(DirMgrErrorTest, CacheFileShowsHomeAndOffersItsCause) {
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, since changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/alice", 1);
  // The path lies under the HOME set above, so that prefix is printed as ${HOME}. A path
  // elsewhere, like /var/cache/x in the table, appears unchanged.
  const auto error = DirMgrError::cache_file("loading", "/home/alice/.cache/tor/dir_blobs/x",
                                             core::FsError::from_errno(EIO, "read"));
  EXPECT_EQ(error.text(), "Error while loading cache file ${HOME}/.cache/tor/dir_blobs/x");
  EXPECT_TRUE(error.underlying().has_value());
  EXPECT_FALSE(DirMgrError::lock_file(core::FsError::from_errno(EIO, "lock")).underlying().has_value());
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

// CacheAccess and CachePermissions give the same kind for the same payload: bad_permission and
// bad_owner become fs_permissions under either variant.
TEST(DirMgrErrorTest, PermissionKindFollowsTheCheckerNotTheVariant) {
  for (auto kind : {PermissionError::Kind::bad_permission, PermissionError::Kind::bad_owner}) {
    EXPECT_EQ(DirMgrError(DirMgrError::CacheAccess{perm(kind)}).kind(), K::fs_permissions);
    EXPECT_EQ(DirMgrError(DirMgrError::CachePermissions{perm(kind)}).kind(), K::fs_permissions);
  }
  // Even under CachePermissions, an I/O failure during the check counts as an access problem and
  // not as wrong permissions.
  EXPECT_EQ(DirMgrError(DirMgrError::CachePermissions{perm(PermissionError::Kind::io)}).kind(),
            K::cache_access_failed);
}

// The comparison is exact, punctuation included: the last two descriptions end with a full stop
// and the first two do not.
TEST(DirMgrErrorTest, KindDescriptions) {
  EXPECT_EQ(describe(K::tor_protocol_violation), "Tor network protocol violation (bug, incompatibility, or attack)");
  EXPECT_EQ(describe(K::local_resource_already_in_use), "local resource (port, lockfile, etc.) already in use");
  EXPECT_EQ(describe(K::directory_expired), "network directory is expired.");
  EXPECT_EQ(describe(K::arti_shutting_down), "Tor client is shutting down.");
}

} // namespace
} // namespace vorn::tor_directory
