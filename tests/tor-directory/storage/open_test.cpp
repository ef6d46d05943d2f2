#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {
namespace {

using test::RawDb;

// Another process (util-linux flock) holding the cache lock until released.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_path) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl("/usr/bin/flock", "flock", "-n", lock_path.c_str(), "-c", "echo locked; read x", nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_fd_ = to_child[1];
    char buffer[16] = {};
    locked_ = ::read(from_child[0], buffer, sizeof buffer - 1) > 0 && std::string(buffer) == "locked\n";
    ::close(from_child[0]);
  }
  ~LockHolder() { release(); }
  [[nodiscard]] bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    (void)!::write(release_fd_, "\n", 1);
    ::close(release_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// The schema of version 1, as an older program would have left it.
constexpr const char* kVersion1Schema = R"(
CREATE TABLE TorSchemaMeta ( name TEXT NOT NULL PRIMARY KEY, version INTEGER NOT NULL, readable_by INTEGER NOT NULL );
INSERT INTO TorSchemaMeta (name, version, readable_by) VALUES ( 'TorDirStorage', 1, 0 );
CREATE TABLE ExtDocs ( digest TEXT PRIMARY KEY NOT NULL, created DATE NOT NULL, expires DATE NOT NULL,
  type TEXT NOT NULL, filename TEXT NOT NULL );
CREATE TABLE Microdescs ( sha256_digest TEXT PRIMARY KEY NOT NULL, last_listed DATE NOT NULL, contents BLOB NOT NULL );
CREATE TABLE Authcerts ( id_digest TEXT NOT NULL, sk_digest TEXT NOT NULL, published DATE NOT NULL,
  expires DATE NOT NULL, contents BLOB NOT NULL, PRIMARY KEY (id_digest, sk_digest) );
CREATE TABLE Consensuses ( valid_after DATE NOT NULL, fresh_until DATE NOT NULL, valid_until DATE NOT NULL,
  flavor TEXT NOT NULL, pending BOOLEAN NOT NULL, sha3_of_signed_part TEXT NOT NULL, digest TEXT NOT NULL,
  FOREIGN KEY (digest) REFERENCES ExtDocs (digest) ON DELETE CASCADE );
CREATE INDEX Consensuses_vu on CONSENSUSES(valid_until);
CREATE TABLE RouterDescs ( sha1_digest TEXT PRIMARY KEY NOT NULL, published DATE NOT NULL, contents BLOB NOT NULL );
)";

class OpenTest : public test::CacheDirTest {
 protected:
  void make_version1_db() {
    std::filesystem::create_directories(blobs());
    std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
    std::filesystem::permissions(blobs(), std::filesystem::perms::owner_all);
    RawDb db(db_path());
    db.exec(kVersion1Schema);
  }
  std::string tables() {
    RawDb db(db_path());
    return db.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }
};

TEST_F(OpenTest, EmptyDirectoryGetsBlobDirLockAndVersion4Schema) {
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->is_readonly());
  EXPECT_EQ(std::filesystem::status(blobs()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_ / "dir.lock"));
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the cache holds bridge lines";

  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT version || ',' || readable_by FROM TorSchemaMeta WHERE name='TorDirStorage'"), "4,0");
  EXPECT_EQ(tables(), "Authcerts|BridgeDescs|Consensuses|ExtDocs|Microdescs|ProtocolStatus|RouterDescs|TorSchemaMeta");

  // Columns as sqlite3 itself reports them: name type notnull pk.
  const std::pair<const char*, const char*> expected[] = {
      {"TorSchemaMeta", "name TEXT 1 1|version INTEGER 1 0|readable_by INTEGER 1 0"},
      {"ExtDocs", "digest TEXT 1 1|created DATE 1 0|expires DATE 1 0|type TEXT 1 0|filename TEXT 1 0"},
      {"Microdescs", "sha256_digest TEXT 1 1|last_listed DATE 1 0|contents BLOB 1 0"},
      {"Authcerts", "id_digest TEXT 1 1|sk_digest TEXT 1 2|published DATE 1 0|expires DATE 1 0|contents BLOB 1 0"},
      {"Consensuses", "valid_after DATE 1 0|fresh_until DATE 1 0|valid_until DATE 1 0|flavor TEXT 1 0|"
                      "pending BOOLEAN 1 0|sha3_of_signed_part TEXT 1 0|digest TEXT 1 0|checked BOOLEAN 1 0"},
      {"RouterDescs", "sha1_digest TEXT 1 1|published DATE 1 0|contents BLOB 1 0"},
      {"BridgeDescs", "bridge_line TEXT 1 1|fetched DATE 1 0|until DATE 1 0|contents BLOB 1 0"},
      {"ProtocolStatus", "zero INTEGER 1 1|date DATE 1 0|statuses TEXT 1 0"},
  };
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(db.query(std::string("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('") +
                       table + "')"),
              columns)
        << table;
  }
  EXPECT_EQ(db.query("SELECT \"table\" || ' ' || \"from\" || ' ' || \"to\" || ' ' || on_delete "
                     "FROM pragma_foreign_key_list('Consensuses')"),
            "ExtDocs digest digest CASCADE");

  const std::string schema = test::shell("sqlite3 '" + db_path().string() + "' .schema");
  EXPECT_NE(schema.find("CREATE INDEX Consensuses_vu on CONSENSUSES(valid_until);"), std::string::npos) << schema;
  EXPECT_NE(schema.find("FOREIGN KEY (digest) REFERENCES ExtDocs (digest) ON DELETE CASCADE"), std::string::npos);
  EXPECT_NE(schema.find("PRIMARY KEY (id_digest, sk_digest)"), std::string::npos);
  EXPECT_NE(schema.find("CREATE TABLE ProtocolStatus"), std::string::npos);
}

TEST_F(OpenTest, ReadOnlyRequestsNeedAnExistingCache) {
  auto no_blobs = SqliteDirStore::open(cache_, {}, OpenMode::read_only);
  ASSERT_FALSE(no_blobs);
  EXPECT_TRUE(no_blobs.error().is<DirMgrError::CacheAccess>());
  EXPECT_FALSE(std::filesystem::exists(blobs()));

  std::filesystem::create_directories(blobs());
  std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
  auto no_db = SqliteDirStore::open(cache_, {}, OpenMode::read_only);
  ASSERT_FALSE(no_db);
  EXPECT_TRUE(no_db.error().is<DirMgrError::SqliteError>()) << no_db.error().debug();
  EXPECT_EQ(no_db.error().kind(), ErrorKind::cache_access_failed);

  { RawDb empty(db_path()); empty.exec("PRAGMA user_version = 1;"); }
  auto empty_db = SqliteDirStore::open(cache_, {}, OpenMode::read_only);
  ASSERT_FALSE(empty_db);
  EXPECT_EQ(empty_db.error().debug(), "ReadOnlyStorage(NoDatabase)");
}

TEST_F(OpenTest, Version1DatabaseIsUpgradedOnlyByAWriter) {
  make_version1_db();
  auto reader = SqliteDirStore::open(cache_, {}, OpenMode::read_only);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().debug(), "ReadOnlyStorage(IncompatibleSchema { schema: 1, supported: 3 })");
  EXPECT_EQ(tables(), "Authcerts|Consensuses|ExtDocs|Microdescs|RouterDescs|TorSchemaMeta");

  ASSERT_TRUE(open_store());
  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT version || ',' || readable_by FROM TorSchemaMeta"), "4,0");
  EXPECT_EQ(tables(), "Authcerts|BridgeDescs|Consensuses|ExtDocs|Microdescs|ProtocolStatus|RouterDescs|TorSchemaMeta");
}

TEST_F(OpenTest, FailureInTheMiddleOfAnUpgradeChangesNothing) {
  make_version1_db();
  // Step 2 (BridgeDescs) succeeds, step 3 collides with this table and fails.
  { RawDb db(db_path()); db.exec("CREATE TABLE ProtocolStatus (x INTEGER);"); }
  auto store = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is<DirMgrError::Bug>()) << store.error().debug();
  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT version FROM TorSchemaMeta"), "1");
  EXPECT_EQ(tables(), "Authcerts|Consensuses|ExtDocs|Microdescs|ProtocolStatus|RouterDescs|TorSchemaMeta");
  // The failed open released the lock.
  auto lock = LockFile::try_lock(cache_ / "dir.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

TEST_F(OpenTest, NewerSchemasOpenWhileReadableAndAreRefusedOtherwise) {
  ASSERT_TRUE(open_store());
  { RawDb db(db_path()); db.exec("UPDATE TorSchemaMeta SET version=5, readable_by=3;"); }
  ASSERT_TRUE(open_store());
  { RawDb db(db_path()); EXPECT_EQ(db.query("SELECT version || ',' || readable_by FROM TorSchemaMeta"), "5,3"); }

  { RawDb db(db_path()); db.exec("UPDATE TorSchemaMeta SET readable_by=5;"); }
  auto store = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "Unrecognized data storage schema v5. (We support v4)");
  EXPECT_EQ(store.error().kind(), ErrorKind::cache_corrupted);
}

TEST_F(OpenTest, SecondProcessHoldingTheLockMakesUsReadOnlyUntilItLetsGo) {
  ASSERT_TRUE(open_store());  // creates the cache, then closes it
  LockHolder other(cache_ / "dir.lock");
  ASSERT_TRUE(other.locked());

  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->is_readonly());
  EXPECT_EQ(store->upgrade_to_readwrite().value(), false);
  EXPECT_TRUE(store->is_readonly());
  // Reads work; bridge writes are silently skipped.
  EXPECT_FALSE(store->latest_consensus_meta(ConsensusFlavor::microdesc).value());
  EXPECT_TRUE(store->store_bridgedesc("Bridge 1.2.3.4:443", {test::at(2025, 1, 1), "d"}, test::at(2025, 1, 2)));
  EXPECT_FALSE(store->lookup_bridgedesc("Bridge 1.2.3.4:443").value());

  other.release();
  EXPECT_EQ(store->upgrade_to_readwrite().value(), true);
  EXPECT_FALSE(store->is_readonly());
  EXPECT_EQ(store->upgrade_to_readwrite().value(), true);

  // The reopened writer connection enforces foreign keys: a vanished blob's
  // repair removes its consensus rows too.
  const auto consensus = test::make_consensus(test::at(2030, 1, 1), "fk");
  ASSERT_TRUE(store->store_consensus(consensus.meta, ConsensusFlavor::microdesc, false, consensus.text));
  for (const auto& entry : std::filesystem::directory_iterator(blobs())) std::filesystem::remove(entry.path());
  EXPECT_FALSE(store->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt).value());
  RawDb db(db_path());
  EXPECT_EQ(db.count("Consensuses"), 0);
  EXPECT_EQ(db.count("ExtDocs"), 0);
  EXPECT_EQ(db.query("PRAGMA foreign_key_check"), "");
}

// What the owner left behind when it let go is checked again on taking over:
// the cache may have been cleared, or a newer program may have made it
// unreadable for us, while we only read.
TEST_F(OpenTest, TakingOverChecksTheSchemaTheOwnerLeft) {
  ASSERT_TRUE(open_store());
  {
    LockHolder other(cache_ / "dir.lock");
    ASSERT_TRUE(other.locked());
    auto store = open_store();
    ASSERT_TRUE(store && store->is_readonly());
    std::filesystem::remove(db_path());  // the cache was cleared meanwhile
    other.release();
    ASSERT_EQ(store->upgrade_to_readwrite().value(), true);
    const auto consensus = test::make_consensus(test::at(2030, 1, 1), "cleared");
    auto stored = store->store_consensus(consensus.meta, ConsensusFlavor::microdesc, false, consensus.text);
    EXPECT_TRUE(stored) << stored.error().report();
    EXPECT_EQ(RawDb(db_path()).query("SELECT version || ',' || readable_by FROM TorSchemaMeta"), "4,0");
  }
  {
    LockHolder other(cache_ / "dir.lock");
    ASSERT_TRUE(other.locked());
    auto store = open_store();
    ASSERT_TRUE(store && store->is_readonly());
    RawDb(db_path()).exec("UPDATE TorSchemaMeta SET version=7, readable_by=5;");
    other.release();
    auto upgraded = store->upgrade_to_readwrite();
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().text(), "Unrecognized data storage schema v5. (We support v4)");
    EXPECT_TRUE(store->is_readonly());
    // It let the lock go again: another program may take the cache.
    LockHolder next(cache_ / "dir.lock");
    EXPECT_TRUE(next.locked());
  }
}

// A store taking the cache lock drops the pending consensuses an older
// program stored (it stored a download before checking its signatures) and
// keeps the pending ones this program stored, which passed their checks. A
// cache from before the schema upgrade cannot tell the two apart: its pending
// rows go once, with the upgrade, and what is stored pending after it stays.
// Usable consensuses always stay; a reader reads the cache of either schema,
// and an older program's own statements still write the upgraded one.
TEST_F(OpenTest, TakingTheLockDropsOnlyThePendingConsensusesAnOlderProgramStored) {
  constexpr auto kMd = ConsensusFlavor::microdesc;
  enum class Cache { before_the_upgrade, older_program_beside };
  enum class Restart { open, reader_takes_over };
  struct Case {
    const char* name;
    Cache cache;
    Restart restart;
  };
  const auto usable = test::make_consensus(test::at(2030, 1, 1), "usable");
  std::vector<test::TestConsensus> ours, older;
  for (unsigned i = 0; i < 3; ++i) {
    ours.push_back(test::make_consensus(test::at(2030, 1, 2 + i), "ours-" + std::to_string(i)));
    older.push_back(test::make_consensus(test::at(2030, 2, 2 + i), "older-" + std::to_string(i)));
  }
  for (const Case& c : {Case{"cache from before, then open", Cache::before_the_upgrade, Restart::open},
                        Case{"cache from before, then take-over", Cache::before_the_upgrade,
                             Restart::reader_takes_over},
                        Case{"older program beside, then open", Cache::older_program_beside, Restart::open},
                        Case{"older program beside, then take-over", Cache::older_program_beside,
                             Restart::reader_takes_over}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_);
    {
      auto writer = open_store();
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->store_consensus(usable.meta, kMd, false, usable.text));
      for (const auto* group : {&ours, &older}) {
        for (const auto& doc : *group) ASSERT_TRUE(writer->store_consensus(doc.meta, kMd, true, doc.text));
      }
    }
    {
      RawDb db(db_path());
      for (const auto& doc : older) {
        // Recorded again by the older program's own statement, which names no mark.
        const std::string digest = "'sha3-256-" + hex_encode(doc.meta.sha3_256_of_whole) + "'";
        db.exec("INSERT INTO Consensuses ( valid_after, fresh_until, valid_until, flavor, pending, "
                "sha3_of_signed_part, digest ) SELECT valid_after, fresh_until, valid_until, flavor, pending, "
                "sha3_of_signed_part, digest FROM Consensuses WHERE digest = " + digest +
                "; DELETE FROM Consensuses WHERE checked = 1 AND digest = " + digest + ";");
      }
      if (c.cache == Cache::before_the_upgrade) {
        db.exec("ALTER TABLE Consensuses DROP COLUMN checked; UPDATE TorSchemaMeta SET version = 3;");
      }
    }
    auto take_lock = [&]() -> std::unique_ptr<SqliteDirStore> {
      if (c.restart == Restart::open) return open_store();
      auto reader = open_store(OpenMode::read_only);
      if (!reader) return nullptr;
      auto newest = reader->load_latest_consensus(kMd, std::nullopt);
      EXPECT_TRUE(newest && *newest) << "a reader reads it as it is";
      EXPECT_TRUE(reader->upgrade_to_readwrite().value());
      return reader;
    };
    auto store = take_lock();
    ASSERT_TRUE(store && !store->is_readonly());
    auto kept = [&](const test::TestConsensus& doc) {
      auto found = store->consensus_by_sha3(doc.meta.sha3_256_of_signed);
      return found && found->has_value();
    };
    EXPECT_TRUE(kept(usable));
    for (const auto& doc : older) EXPECT_FALSE(kept(doc)) << "an unchecked one outlived the take-over";
    const bool ours_stay = c.cache == Cache::older_program_beside;
    for (const auto& doc : ours) EXPECT_EQ(kept(doc), ours_stay);
    const auto files =
        std::distance(std::filesystem::directory_iterator(blobs()), std::filesystem::directory_iterator());
    EXPECT_EQ(files, ours_stay ? 4 : 1) << "a dropped consensus's file stayed";
    EXPECT_EQ(RawDb(db_path()).query("SELECT version || ',' || readable_by FROM TorSchemaMeta"), "4,0");

    // Stored pending after the upgrade: it outlives the next take-over too.
    const auto later = test::make_consensus(test::at(2030, 3, 1), "later");
    ASSERT_TRUE(store->store_consensus(later.meta, kMd, true, later.text));
    store.reset();
    store = take_lock();
    ASSERT_TRUE(store && !store->is_readonly());
    EXPECT_TRUE(kept(later));
    EXPECT_TRUE(store->mark_consensus_usable(later.meta).value());
  }
}

// Two processes starting together on a new cache: the one with the lock
// makes the database a moment later, inside its own open. The other waits for
// it (or for the lock) as long as for a busy database instead of failing to
// start; past that it fails as before.
TEST_F(OpenTest, OpenBesideAnOwnerStillMakingItsDatabaseWaitsForIt) {
  core::process_logger().configure(*core::LogFilter::parse("info"), {sink_});
  enum class Owner { makes_it, lets_go, never };
  for (const Owner owner : {Owner::makes_it, Owner::lets_go, Owner::never}) {
    SCOPED_TRACE(static_cast<int>(owner));
    std::filesystem::remove_all(cache_);
    std::filesystem::create_directories(blobs());
    std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
    std::filesystem::permissions(blobs(), std::filesystem::perms::owner_all);
    test::write_file(db_path(), "");  // the owner's precreated, still empty file
    ::chmod(db_path().c_str(), 0600);
    LockHolder other(cache_ / "dir.lock");
    ASSERT_TRUE(other.locked());
    sink_->clear();
    std::atomic<bool> opened{false};
    std::thread owner_side([&] {
      if (owner == Owner::never) return;
      while (!logged("has not finished making its database")) {
        if (opened) return;  // it did not wait
        std::this_thread::yield();
      }
      if (owner == Owner::lets_go) {
        other.release();
        return;
      }
      // The owner's finished database appears under the name at once.
      const auto elsewhere = root_ / "elsewhere";
      ASSERT_TRUE(SqliteDirStore::open(elsewhere, {}, OpenMode::read_write));
      std::filesystem::rename(elsewhere / "dir.sqlite3", db_path());
    });
    auto store = SqliteDirStore::open(cache_, {}, OpenMode::read_write,
                                      StoreOptions{owner == Owner::never ? std::chrono::milliseconds(200)
                                                                         : std::chrono::milliseconds(60'000)});
    opened = true;
    owner_side.join();
    if (owner == Owner::never) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().debug(), "ReadOnlyStorage(NoDatabase)");
      continue;
    }
    ASSERT_TRUE(store) << store.error().report();
    EXPECT_EQ((*store)->is_readonly(), owner == Owner::makes_it);
    EXPECT_FALSE((*store)->latest_consensus_meta(ConsensusFlavor::microdesc).value());
  }
}

// Beside a lock holder whose database is of an older schema: an owner that
// upgrades it just after taking the lock is waited for, an older program that
// never will is not (each start would wait out the busy time-out, here a
// minute, for the same failure).
TEST_F(OpenTest, OpenBesideAnOlderSchemaWaitsOnlyForAnUpgradeInProgress) {
  core::process_logger().configure(*core::LogFilter::parse("info"), {sink_});
  const StoreOptions patient{std::chrono::milliseconds(60'000)};
  for (const bool upgrades : {false, true}) {
    SCOPED_TRACE(upgrades ? "owner upgrades" : "older program");
    std::filesystem::remove_all(cache_);
    make_version1_db();
    const auto elsewhere = root_ / "elsewhere";
    std::filesystem::remove_all(elsewhere);
    ASSERT_TRUE(SqliteDirStore::open(elsewhere, {}, OpenMode::read_write));  // the upgraded database, made ahead
    LockHolder other(cache_ / "dir.lock");
    ASSERT_TRUE(other.locked());
    sink_->clear();
    std::atomic<bool> opened{false};
    std::thread owner_side([&] {
      if (!upgrades) return;
      while (!logged("has not finished making its database")) {
        if (opened) return;  // it did not wait
        std::this_thread::yield();
      }
      std::filesystem::rename(elsewhere / "dir.sqlite3", db_path());
    });
    auto store = SqliteDirStore::open(cache_, {}, OpenMode::read_write, patient);
    opened = true;
    owner_side.join();
    if (!upgrades) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().debug(), "ReadOnlyStorage(IncompatibleSchema { schema: 1, supported: 3 })");
      continue;
    }
    ASSERT_TRUE(store) << store.error().report();
    EXPECT_TRUE((*store)->is_readonly());
  }
}

TEST_F(OpenTest, UnsafeCacheDirectoriesAreRefused) {
  ASSERT_TRUE(open_store());
  std::filesystem::permissions(cache_, std::filesystem::perms::all);  // 0777, not sticky
  auto world_writable = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(world_writable);
  EXPECT_TRUE(world_writable.error().is<DirMgrError::CacheAccess>());
  EXPECT_EQ(world_writable.error().kind(), ErrorKind::fs_permissions);
  EXPECT_EQ(world_writable.error().text(), "Problem accessing cache directory");

  std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
  ASSERT_EQ(::chown(blobs().c_str(), 12345, 12345), 0);
  auto foreign = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::fs_permissions);
  ASSERT_EQ(::chown(blobs().c_str(), ::geteuid(), ::getegid()), 0);

  // A world-writable file among the blobs poisons the directory as well.
  test::write_file(blobs() / "planted", "x");
  std::filesystem::permissions(blobs() / "planted", std::filesystem::perms::all);
  auto planted = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind(), ErrorKind::fs_permissions);

  PermissionPolicy trusting;
  trusting.enabled = false;
  EXPECT_TRUE(SqliteDirStore::open(cache_, trusting, OpenMode::read_write));
}

TEST_F(OpenTest, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  std::filesystem::create_directories(blobs());
  std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
  const std::string junk(4096, 'j');
  test::write_file(db_path(), junk);
  auto store = SqliteDirStore::open(cache_, {}, OpenMode::read_write);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is<DirMgrError::SqliteError>()) << store.error().debug();
  EXPECT_EQ(store.error().kind(), ErrorKind::invalid_config);
  EXPECT_EQ(test::read_file(db_path()), junk);
}

TEST_F(OpenTest, BusyDatabaseIsARetryableErrorNotABug) {
  StoreOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(20);
  auto store = open_store(OpenMode::read_write, quick);
  ASSERT_TRUE(store);
  RawDb other(db_path());
  other.exec("BEGIN EXCLUSIVE; INSERT INTO ProtocolStatus VALUES (0, 'x', 'y');");
  const std::vector<MicrodescEntry> mds{{"onion-key\n", MdDigest{1}}};
  auto result = store->store_microdescs(mds, test::at(2025, 1, 1));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<DirMgrError::SqliteError>()) << result.error().debug();
  EXPECT_EQ(result.error().kind(), ErrorKind::local_resource_already_in_use);
  EXPECT_EQ(result.error().bootstrap_class(), BootstrapClass::reset);
  other.exec("ROLLBACK;");
  EXPECT_TRUE(store->store_microdescs(mds, test::at(2025, 1, 1)));
}

} // namespace
} // namespace vorn::tor_directory
