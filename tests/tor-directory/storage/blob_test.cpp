#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {
namespace {

using test::RawDb;

class BlobTest : public test::CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_);
  }
  std::vector<std::string> blob_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(blobs())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<SqliteDirStore> store_;
};

TEST_F(BlobTest, SavedBlobIsNamedByTheSha3OfItsContentsAndOwnerOnly) {
  const auto c = test::make_consensus(test::at(2030, 3, 1), "name");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, true, c.text));
  const auto names = blob_names();
  ASSERT_EQ(names.size(), 1u);
  const std::string hex = hex_encode(c.meta.sha3_256_of_whole);
  EXPECT_EQ(names[0], "con_microdesc_sha3-256-" + hex);

  const std::string dgst = test::shell("openssl dgst -sha3-256 '" + (blobs() / names[0]).string() + "'");
  EXPECT_NE(dgst.find("= " + hex), std::string::npos) << dgst;
  struct stat st {};
  ASSERT_EQ(::stat((blobs() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT digest || ' ' || type || ' ' || filename FROM ExtDocs"),
            "sha3-256-" + hex + " con_microdesc " + names[0]);
  // Saving it again replaces file and row.
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, true, c.text));
  EXPECT_EQ(blob_names().size(), 1u);
  EXPECT_EQ(db.count("ExtDocs"), 1);
}

TEST_F(BlobTest, FailedRecordLeavesNeitherFileNorRows) {
  {
    RawDb db(db_path());
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON Consensuses BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  const auto c = test::make_consensus(test::at(2030, 3, 1), "refused");
  auto stored = store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<DirMgrError::Bug>()) << stored.error().debug();
  EXPECT_TRUE(blob_names().empty());
  RawDb db(db_path());
  EXPECT_EQ(db.count("ExtDocs"), 0);
  EXPECT_EQ(db.count("Consensuses"), 0);
}

// Storing a consensus the cache already holds writes the same blob again; a
// failure of that second record (a full disk, here a trigger) rolls back to
// the first, whose file must stay with its rows.
TEST_F(BlobTest, FailedSecondRecordOfAStoredConsensusKeepsTheFirst) {
  const auto c = test::make_consensus(test::at(2030, 3, 1), "kept");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text));
  ASSERT_EQ(blob_names().size(), 1u);
  {
    RawDb db(db_path());
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON Consensuses BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  for (const bool pending : {true, false}) {
    ASSERT_FALSE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, pending, c.text)) << pending;
    EXPECT_EQ(blob_names().size(), 1u) << pending;
    auto loaded = store_->load_latest_consensus(ConsensusFlavor::microdesc, false);
    ASSERT_TRUE(loaded) << loaded.error().report();
    ASSERT_TRUE(*loaded) << "the stored consensus is gone after a failed store with pending=" << pending;
    EXPECT_EQ(input_text_from_bytes(**loaded).value(), c.text);
  }
}

TEST_F(BlobTest, FailedBlobWritesLeaveNoFileAndNoRow) {
  const auto c = test::make_consensus(test::at(2030, 3, 1), "blocked");
  const std::string name = "con_ns_sha3-256-" + hex_encode(c.meta.sha3_256_of_whole);

  // The write itself fails (a file-size limit stands in for a full disk).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto stored = store_->store_consensus(c.meta, ConsensusFlavor::ns, false, c.text);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(stored);
  ASSERT_TRUE(stored.error().is<DirMgrError::CacheFile>()) << stored.error().debug();
  EXPECT_EQ(stored.error().get<DirMgrError::CacheFile>()->action, "saving");
  EXPECT_EQ(stored.error().get<DirMgrError::CacheFile>()->fname, blobs() / name);
  EXPECT_EQ(stored.error().kind(), ErrorKind::cache_access_failed);

  // Something that is not a file sits where the temporary file must go.
  std::filesystem::create_directory(blobs() / (name + ".tmp"));
  auto refused = store_->store_consensus(c.meta, ConsensusFlavor::ns, false, c.text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<DirMgrError::CacheAccess>()) << refused.error().debug();

  EXPECT_FALSE(std::filesystem::exists(blobs() / name));
  EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 0);
}

TEST_F(BlobTest, ReadBlobValidatesOnceAndReportsVanishedFiles) {
  test::write_file(blobs() / "doc", "caf\xc3\xa9");
  ::chmod((blobs() / "doc").c_str(), 0600);
  auto read = store_->read_blob_file("doc");
  ASSERT_TRUE(read);
  const auto& text = std::get<InputText>(*read);
  EXPECT_EQ(input_text_from_bytes(text).value(), "caf\xc3\xa9");

  test::write_file(blobs() / "bad", "ab\xff");
  ::chmod((blobs() / "bad").c_str(), 0600);
  auto bad = store_->read_blob_file("bad");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(input_text_from_bytes(std::get<InputText>(*bad)));

  auto gone = store_->read_blob_file("missing");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<VanishedFile>(*gone));
  EXPECT_TRUE(logged("missing was listed in the database, but its corresponding file had been deleted"));

  for (const char* unsafe : {"../dir.lock", "/etc/passwd", ""}) {
    auto refused = store_->read_blob_file(unsafe);
    ASSERT_FALSE(refused) << unsafe;
    EXPECT_TRUE(refused.error().is<DirMgrError::CacheAccess>());
  }
  std::filesystem::create_symlink("/etc/hostname", blobs() / "link");
  auto link = store_->read_blob_file("link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is<DirMgrError::CacheAccess>());

  // An empty file is an empty document.
  test::write_file(blobs() / "empty", "");
  auto empty = store_->read_blob_file("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(input_text_from_bytes(std::get<InputText>(*empty)).value(), "");
}

TEST_F(BlobTest, SweepRemovesOldUnreferencedAndBizarreFilesOnly) {
  const auto c = test::make_consensus(test::at(2030, 3, 1), "kept");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text));
  const std::string registered = blob_names().at(0);
  for (const char* name : {"old-orphan", "young-orphan", "con_ns_x.tmp", "bizarre-\xff"}) {
    test::write_file(blobs() / name, "x");
  }
  const SystemTime now = test::at(2031, 3, 14, 12);
  for (const std::string& name : {registered, std::string("old-orphan"), std::string("con_ns_x.tmp"),
                                 std::string("bizarre-\xff")}) {
    test::set_modified(blobs() / name, now - std::chrono::days(3));
  }
  test::set_modified(blobs() / "young-orphan", now - std::chrono::hours(1));
  ASSERT_TRUE(store_->remove_unreferenced_blobs(now, std::chrono::hours(48)));
  EXPECT_EQ(blob_names(), (std::vector<std::string>{registered, "young-orphan"}));
  EXPECT_TRUE(logged("Removing unreferenced file 'old-orphan' from blob store"));
  EXPECT_TRUE(logged("Removing bizarre file 'bizarre-\xEF\xBF\xBD' from blob store."));
}

// A stray file may carry any time the file system holds, past the years a
// stored time can: it must neither stop the sweep (whose failure fails the
// installation of every new directory) nor be taken for an old file.
TEST_F(BlobTest, SweepPassesOverFilesDatedPastWhatATimeHolds) {
  const SystemTime now = test::at(2031, 3, 14, 12);
  for (const char* name : {"far-future", "old-orphan"}) test::write_file(blobs() / name, "x");
  test::set_modified(blobs() / "old-orphan", now - std::chrono::days(3));
  // 1 January 2300: a file system keeps it, a nanosecond count from 1970 cannot.
  const struct timespec times[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (blobs() / "far-future").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((blobs() / "far-future").c_str(), &st), 0);
  if (st.st_mtim.tv_sec != times[1].tv_sec) GTEST_SKIP() << "this file system cannot hold the year 2300";

  auto swept = store_->remove_unreferenced_blobs(now, std::chrono::hours(48));
  ASSERT_TRUE(swept) << swept.error().report();
  EXPECT_EQ(blob_names(), (std::vector<std::string>{"far-future"}));
  auto expired = store_->expire_dir_store(ExpirationConfig{}, now);
  EXPECT_TRUE(expired) << expired.error().report();
}

// The blob directory removed while the store runs (the cache cleared by
// hand): the next save makes it again instead of failing every save, with
// a cache-file error that stops the directory's updates, until a restart.
TEST_F(BlobTest, SaveRemakesABlobDirectoryRemovedUnderTheStore) {
  const auto first = test::make_consensus(test::at(2030, 3, 1), "before");
  ASSERT_TRUE(store_->store_consensus(first.meta, ConsensusFlavor::microdesc, false, first.text));
  std::filesystem::remove_all(blobs());
  const auto second = test::make_consensus(test::at(2030, 3, 2), "after");
  auto saved = store_->store_consensus(second.meta, ConsensusFlavor::microdesc, false, second.text);
  ASSERT_TRUE(saved) << saved.error().report();
  struct stat st {};
  ASSERT_EQ(::stat(blobs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(blob_names().size(), 1u);
  auto latest = store_->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(input_text_from_bytes(**latest).value(), second.text);

  // Removed and made again by someone else: the store moves to the new one.
  std::filesystem::remove_all(blobs());
  std::filesystem::create_directory(blobs());
  std::filesystem::permissions(blobs(), std::filesystem::perms::owner_all);
  const auto third = test::make_consensus(test::at(2030, 3, 3), "again");
  saved = store_->store_consensus(third.meta, ConsensusFlavor::microdesc, false, third.text);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(blob_names().size(), 1u);
}

// A reader beside the owner when the cache is cleared by hand: it follows the
// directory the owner makes again, and taking the cache over later keeps the
// owner's new documents instead of dropping them as vanished.
TEST_F(BlobTest, ReaderFollowsABlobDirectoryTheOwnerMadeAgain) {
  auto reader = open_store(OpenMode::read_only);
  ASSERT_TRUE(reader);
  const auto first = test::make_consensus(test::at(2030, 3, 1), "before");
  ASSERT_TRUE(store_->store_consensus(first.meta, ConsensusFlavor::microdesc, false, first.text));
  std::filesystem::remove_all(blobs());

  // Not made again yet: the reader finds nothing, and no failure.
  auto none = reader->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_FALSE(*none);

  const auto second = test::make_consensus(test::at(2030, 3, 2), "after");
  ASSERT_TRUE(store_->store_consensus(second.meta, ConsensusFlavor::microdesc, false, second.text));
  auto seen = reader->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
  ASSERT_TRUE(seen && *seen) << (seen ? "none" : seen.error().report());
  EXPECT_EQ(input_text_from_bytes(**seen).value(), second.text);

  store_.reset();
  auto upgraded = reader->upgrade_to_readwrite();
  ASSERT_TRUE(upgraded && *upgraded);
  ASSERT_TRUE(reader->remove_entries_for_vanished_blobs());
  auto kept = reader->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(input_text_from_bytes(**kept).value(), second.text);
  EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 1);

  // Removed again with nobody to make it: the new owner makes it for its save.
  std::filesystem::remove_all(blobs());
  const auto third = test::make_consensus(test::at(2030, 3, 3), "again");
  auto saved = reader->store_consensus(third.meta, ConsensusFlavor::microdesc, false, third.text);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(blob_names().size(), 1u);
}

TEST_F(BlobTest, VanishedBlobRepairDropsOnlyMissingEntries) {
  const auto a = test::make_consensus(test::at(2030, 3, 1), "a");
  const auto b = test::make_consensus(test::at(2030, 3, 2), "b");
  ASSERT_TRUE(store_->store_consensus(a.meta, ConsensusFlavor::microdesc, false, a.text));
  ASSERT_TRUE(store_->store_consensus(b.meta, ConsensusFlavor::microdesc, false, b.text));
  std::filesystem::remove(blobs() / ("con_microdesc_sha3-256-" + hex_encode(b.meta.sha3_256_of_whole)));
  ASSERT_TRUE(store_->remove_entries_for_vanished_blobs());
  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT digest FROM Consensuses"), "sha3-256-" + hex_encode(a.meta.sha3_256_of_whole));
  EXPECT_EQ(db.count("ExtDocs"), 1);
}

} // namespace
} // namespace vorn::tor_directory
