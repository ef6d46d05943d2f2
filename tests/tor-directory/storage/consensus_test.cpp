/*
 * These tests store made-up consensuses through a SqliteDirStore, spoil or inspect what reached
 * the disk, and check which consensus a later load answers with. A stored consensus lives in three
 * places that have to agree: a row in Consensuses, a row in ExtDocs, and a blob file named by the
 * digest of the whole text. The tests reach the rows through a second connection (RawDb) and the
 * files through blob_of, so damage is done behind the store's back, after the save and before the
 * load. What a load then does depends on the store: one opened for writing drops damaged entries
 * as it meets them, a read-only one can only step over them.
 */
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {
namespace {

using std::chrono::hours;
using test::at;
using test::make_consensus;
using test::RawDb;
constexpr auto kMd = ConsensusFlavor::microdesc;

// The store is held by pointer so that a test can close it and open it again on the same
// directory, as the torn-blob test does to check that a repair lasts.
class ConsensusTest : public test::CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    store_ = open_store();
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without a
    // null check.
    ASSERT_TRUE(store_);
  }
  // Folds the load into one string to compare: the text, or "none" when there is no consensus. A
  // load error also gives "none", but it has already failed the test by then, so an expected
  // "none" cannot hide an error.
  std::string latest(std::optional<bool> pending) {
    auto loaded = store_->load_latest_consensus(kMd, pending);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().report());
    if (!loaded || !*loaded) return "none";
    return std::string(input_text_from_bytes(**loaded).value());
  }
  // Rebuilds the file name from the digest of the whole text, not of the signed part. The prefix
  // is fixed, so this finds only documents stored as microdesc.
  std::filesystem::path blob_of(const test::TestConsensus& c) const {
    return blobs() / ("con_microdesc_sha3-256-" + hex_encode(c.meta.sha3_256_of_whole));
  }
  std::unique_ptr<SqliteDirStore> store_;
};

TEST_F(ConsensusTest, EmptyCacheFindsNothing) {
  EXPECT_EQ(latest(std::nullopt), "none");
  EXPECT_FALSE(store_->latest_consensus_meta(kMd).value());
  EXPECT_FALSE(store_->consensus_by_sha3(Sha3Digest{}).value());
}

TEST_F(ConsensusTest, LatestIsByValidUntilPerFlavorAndPendingFilter) {
  const auto older = make_consensus(at(2030, 1, 1), "older");
  const auto newer = make_consensus(at(2030, 1, 2), "newer");
  const auto pending = make_consensus(at(2030, 1, 3), "pending");
  const auto other_flavor = make_consensus(at(2030, 1, 9), "ns");
  // Newer goes in before older, so an answer by order of insertion would differ from the answer by
  // date.
  ASSERT_TRUE(store_->store_consensus(newer.meta, kMd, false, newer.text));
  ASSERT_TRUE(store_->store_consensus(older.meta, kMd, false, older.text));
  ASSERT_TRUE(store_->store_consensus(pending.meta, kMd, true, pending.text));
  // This has the latest date of the four, so it would win each query below if the flavor were
  // ignored.
  ASSERT_TRUE(store_->store_consensus(other_flavor.meta, ConsensusFlavor::ns, false, other_flavor.text));

  // The filter has three settings: nullopt takes either kind, true only pending rows, false only
  // usable ones.
  EXPECT_EQ(latest(std::nullopt), pending.text);
  EXPECT_EQ(latest(true), pending.text);
  EXPECT_EQ(latest(false), newer.text);
  // The metadata query leaves pending rows out: the pending consensus is a day later, yet newer is
  // the answer until the pending one is marked usable below.
  EXPECT_EQ(store_->latest_consensus_meta(kMd).value(), newer.meta);

  ASSERT_TRUE(store_->mark_consensus_usable(pending.meta).value());
  EXPECT_EQ(store_->latest_consensus_meta(kMd).value(), pending.meta);
  EXPECT_EQ(latest(true), "none");

  // The lookup goes by the digest of the signed part, whereas the blob's name and the digest
  // column use the digest of the whole text.
  auto by_sha3 = store_->consensus_by_sha3(older.meta.sha3_256_of_signed).value();
  ASSERT_TRUE(by_sha3);
  EXPECT_EQ(input_text_from_bytes(by_sha3->first).value(), older.text);
  EXPECT_EQ(by_sha3->second, older.meta);

  // Deleting a consensus drops its Consensuses row only. Of the four stored, three rows remain
  // there while ExtDocs still has four.
  ASSERT_TRUE(store_->delete_consensus(pending.meta));
  EXPECT_EQ(latest(std::nullopt), newer.text);
  RawDb db(db_path());
  EXPECT_EQ(db.count("ExtDocs"), 4) << "the blob stays until expiry";

  const auto never = make_consensus(at(2031, 1, 1), "never");
  EXPECT_FALSE(store_->mark_consensus_usable(never.meta).value()) << "nothing there to mark";
  EXPECT_TRUE(store_->delete_consensus(never.meta));
  EXPECT_EQ(db.count("Consensuses"), 3);
}

// A refused consensus's blob goes at once, and only that one: not another
// left for the expiry, nor one a consensus row still names.
TEST_F(ConsensusTest, OrphanedConsensusBlobIsRemovedAloneAndOnlyWhenOrphaned) {
  const auto kept = make_consensus(at(2030, 1, 1), "kept");
  const auto refused = make_consensus(at(2030, 1, 2), "refused");
  const auto other = make_consensus(at(2030, 1, 3), "other");
  for (const auto* doc : {&kept, &refused, &other}) ASSERT_TRUE(store_->store_consensus(doc->meta, kMd, true, doc->text));
  ASSERT_TRUE(store_->delete_consensus(refused.meta));
  ASSERT_TRUE(store_->delete_consensus(other.meta));

  auto removed = store_->remove_orphaned_consensus_blob(refused.meta);
  ASSERT_TRUE(removed) << removed.error().report();
  EXPECT_FALSE(std::filesystem::exists(blob_of(refused)));
  EXPECT_TRUE(std::filesystem::exists(blob_of(other)));
  // A row still names this blob, so the call succeeds and removes nothing.
  ASSERT_TRUE(store_->remove_orphaned_consensus_blob(kept.meta));
  EXPECT_TRUE(std::filesystem::exists(blob_of(kept)));
  RawDb db(db_path());
  // Left are the blobs of kept and other. The second has lost its consensus row too, but the call
  // was not made for it.
  EXPECT_EQ(db.count("ExtDocs"), 2);
  EXPECT_EQ(db.count("Consensuses"), 1);
  EXPECT_TRUE(store_->remove_orphaned_consensus_blob(refused.meta)) << "a second time is a no-op";
}

TEST_F(ConsensusTest, StoredRowsUseTheStoredForms) {
  // Valid until 23:30 on 30 December: the blob expires 23:30 on 3 January.
  const SystemTime va = at(2030, 12, 30, 20, 30);
  const auto life = *Lifetime::create(va, va + hours(1), va + hours(3));
  auto c = make_consensus(va, "year-end");
  // The store takes the row's times from the metadata it is handed, so replacing the lifetime here
  // is enough.
  c.meta.lifetime = life;
  ASSERT_TRUE(store_->store_consensus(c.meta, kMd, true, c.text));
  RawDb db(db_path());
  // Valid-until is 20:30 plus three hours, 23:30 on 30 December. Four days more cross the year's
  // end and give 3 January.
  EXPECT_EQ(db.query("SELECT expires FROM ExtDocs"), "2031-01-03 23:30:00.0+00:00");
  EXPECT_EQ(db.query("SELECT valid_after || ' ' || pending || ' ' || flavor || ' ' || sha3_of_signed_part FROM Consensuses"),
            "2030-12-30 20:30:00.0+00:00 1 microdesc " + hex_encode(c.meta.sha3_256_of_signed));
}

TEST_F(ConsensusTest, VanishedNewestFallsBackToTheNextOne) {
  const auto older = make_consensus(at(2030, 1, 1), "older");
  const auto newer = make_consensus(at(2030, 1, 2), "newer");
  ASSERT_TRUE(store_->store_consensus(older.meta, kMd, false, older.text));
  ASSERT_TRUE(store_->store_consensus(newer.meta, kMd, false, newer.text));
  // Only the file goes; both of its rows stay, so the store learns of the loss when it tries to
  // read the blob.
  std::filesystem::remove(blob_of(newer));

  // consensus_by_sha3 answers none and repairs nothing.
  EXPECT_FALSE(store_->consensus_by_sha3(newer.meta.sha3_256_of_signed).value());
  EXPECT_EQ(RawDb(db_path()).count("Consensuses"), 2);

  // Unlike the lookup above, this load repairs as it goes: it drops the rows of the missing blob
  // and then tries the next-newest, which leaves one row in each table.
  EXPECT_EQ(latest(std::nullopt), older.text);
  EXPECT_TRUE(logged("was listed in the database, but its corresponding file had been deleted"));
  RawDb db(db_path());
  EXPECT_EQ(db.count("Consensuses"), 1);
  EXPECT_EQ(db.count("ExtDocs"), 1);
}

TEST_F(ConsensusTest, TornBlobIsRemovedWithAWarningAndTheNextOneServes) {
  const auto older = make_consensus(at(2030, 1, 1), "older");
  const auto newer = make_consensus(at(2030, 1, 2), "newer");
  ASSERT_TRUE(store_->store_consensus(older.meta, kMd, false, older.text));
  ASSERT_TRUE(store_->store_consensus(newer.meta, kMd, false, newer.text));
  // Ten bytes no longer match the digest the blob was stored under, which is how the damage is
  // noticed although the file exists and can be read.
  test::write_file(blob_of(newer), newer.text.substr(0, 10));  // torn by a crash

  EXPECT_EQ(latest(std::nullopt), older.text);
  EXPECT_TRUE(logged("Removing unreadable cached document"));
  EXPECT_FALSE(std::filesystem::exists(blob_of(newer)));
  RawDb db(db_path());
  EXPECT_EQ(db.count("Consensuses"), 1);
  // And it stays fixed for the next start.
  store_.reset();
  store_ = open_store();
  EXPECT_EQ(latest(std::nullopt), older.text);

  // The same through consensus_by_sha3.
  test::write_file(blob_of(older), "altered");
  // For an altered blob this lookup does repair, unlike for a vanished one: the entry is dropped,
  // and as it was the last one, ExtDocs ends up empty.
  EXPECT_FALSE(store_->consensus_by_sha3(older.meta.sha3_256_of_signed).value());
  EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 0);
}

// The blob directory is outside input: another program may change a blob
// while we hold the consensus we loaded from it. Nothing it does to the file
// may change or kill what we hold (a mapping of a file truncated under it
// dies of SIGBUS when read), and the next load takes the changed blob for
// damaged and serves the next-newest consensus. Each case touches every byte
// held in a child process, so a fault shows as that case failing.
TEST_F(ConsensusTest, BlobChangedWhileHeldNeitherKillsNorChangesWhatWeHold) {
  // The change is given the blob's path and the size it was stored with, so that each case can
  // work out its new size or contents from that.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, std::size_t)> change;
  };
  // Makes a change out of a rule from old size to new size. The rule is a plain function pointer,
  // so the lambdas passed in must capture nothing and return exactly std::size_t; a bare "return
  // 0" would be deduced as int and not convert, hence the spelled-out return types.
  const auto truncate_to = [](std::size_t (*size_of)(std::size_t)) {
    return [size_of](const std::filesystem::path& path, std::size_t size) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size_of(size))), 0);
    };
  };
  const Case cases[] = {
      {"truncated to nothing", truncate_to([](std::size_t) -> std::size_t { return 0; })},
      {"truncated to half", truncate_to([](std::size_t n) { return n / 2; })},
      {"shrunk by one byte", truncate_to([](std::size_t n) { return n - 1; })},
      {"grown to 1 GiB", truncate_to([](std::size_t) -> std::size_t { return std::size_t{1} << 30; })},
      {"rewritten in place",
       [](const std::filesystem::path& path, std::size_t size) { test::write_file(path, std::string(size, 'z')); }},
      {"appended to",
       [](const std::filesystem::path& path, std::size_t) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
      {"replaced",
       [](const std::filesystem::path& path, std::size_t size) {
         // Written beside the blob and renamed over it, so the path leads to a new file while the
         // old one lives on for whoever has it open. The length is unchanged, so only the contents
         // give the swap away.
         test::write_file(path.string() + ".other", std::string(size, 'r'));
         std::filesystem::rename(path.string() + ".other", path);
       }},
  };
  // Many pages, so that a cut leaves whole pages of the old size unbacked.
  const std::string padding(256 * 1024, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto older = make_consensus(at(2030, 1, 1), std::string("older-") + c.name);
    // The case name in the text gives each case digests, and so file names, of its own. The
    // padding goes in the newer document, the one that is held and changed.
    const auto newer = make_consensus(at(2030, 1, 2), padding + c.name);
    ASSERT_TRUE(store_->store_consensus(older.meta, kMd, false, older.text));
    ASSERT_TRUE(store_->store_consensus(newer.meta, kMd, false, newer.text));
    auto held = store_->load_latest_consensus(kMd, std::nullopt);
    ASSERT_TRUE(held && *held);
    ASSERT_EQ((*held)->raw().size(), newer.text.size());

    c.change(blob_of(newer), newer.text.size());
    // The child exits with 0 only if the held bytes equal the stored text and are valid UTF-8. A
    // fatal signal is not an exit with code 0, so it fails the case too. _Exit skips destructors
    // and exit handlers, so the child does not close the store it shares with the parent.
    EXPECT_EXIT(std::_Exit((*held)->raw() == newer.text && input_text_from_bytes(**held) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(latest(std::nullopt), older.text);
    EXPECT_FALSE(std::filesystem::exists(blob_of(newer)));
    RawDb(db_path()).exec("DELETE FROM ExtDocs;");
  }
}

// The store writes and reads at most kMaxBlobSize bytes a blob: a consensus
// of exactly that size round-trips, one a byte longer is refused before
// anything is written, and a blob another program grew past it (just past,
// 10x and 100x, as sparse files) is damaged without being read whole: the
// next-newest consensus serves.
TEST_F(ConsensusTest, BlobsAreBoundedByTheLargestDocumentTheStoreWrites) {
  const auto older = make_consensus(at(2030, 1, 1), "older");
  ASSERT_TRUE(store_->store_consensus(older.meta, kMd, false, older.text));
  // The whole-text digest has to be computed again after the resize, or the loaded blob would
  // count as damaged. The signed-part digest is left as it was.
  auto sized = [](std::size_t size) {
    auto c = make_consensus(at(2030, 1, 2), "sized");
    c.text.resize(size, 'b');
    c.meta.sha3_256_of_whole = sha3_256(c.text);
    return c;
  };
  {
    const auto at_limit = sized(kMaxBlobSize);
    ASSERT_TRUE(store_->store_consensus(at_limit.meta, kMd, false, at_limit.text));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both very large texts on a
    // failure.
    EXPECT_TRUE(latest(std::nullopt) == at_limit.text);
    // The row has to go first, since a blob that a row still names is kept. After both calls only
    // older is left, which is why the refused save below finds a count of 1.
    ASSERT_TRUE(store_->delete_consensus(at_limit.meta));
    ASSERT_TRUE(store_->remove_orphaned_consensus_blob(at_limit.meta));
  }
  {
    const auto past_limit = sized(kMaxBlobSize + 1);
    auto refused = store_->store_consensus(past_limit.meta, kMd, false, past_limit.text);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<DirMgrError::CacheFile>()) << refused.error().debug();
    EXPECT_EQ(refused.error().get<DirMgrError::CacheFile>()->action, "saving");
    EXPECT_FALSE(std::filesystem::exists(blob_of(past_limit)));
    EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 1);
  }
  for (const std::size_t size : {kMaxBlobSize + 1, 10 * kMaxBlobSize, 100 * kMaxBlobSize}) {
    SCOPED_TRACE(size);
    const auto newer = make_consensus(at(2030, 1, 3), "grown-" + std::to_string(size));
    ASSERT_TRUE(store_->store_consensus(newer.meta, kMd, false, newer.text));
    // Truncating to a larger size extends the file with a hole, so even the 100x case takes up
    // almost no disk space.
    ASSERT_EQ(::truncate(blob_of(newer).c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(latest(std::nullopt), older.text);
    EXPECT_FALSE(std::filesystem::exists(blob_of(newer)));
    // The load just above has already dropped this entry, so the lookup by digest finds nothing
    // either.
    EXPECT_FALSE(store_->consensus_by_sha3(newer.meta.sha3_256_of_signed).value());
  }
}

// A reader beside the writer (or a read-only request) cannot repair the
// database, but a damaged newest blob must not hide the older ones from it.
TEST_F(ConsensusTest, ReadOnlyStoreSkipsDamagedBlobsItCannotRepair) {
  // The first two kinds damage the file and leave the rows intact; bad_time leaves the file intact
  // and makes a time in the row unreadable.
  enum class Damage { vanished, torn, bad_time };
  struct Case {
    const char* name;
    Damage damage;
  };
  for (const Case& c : {Case{"vanished", Damage::vanished}, Case{"torn", Damage::torn},
                        Case{"bad-time", Damage::bad_time}}) {
    SCOPED_TRACE(c.name);
    const auto older = make_consensus(at(2030, 1, 1), std::string("older-") + c.name);
    const auto newer = make_consensus(at(2030, 1, 2), std::string("newer-") + c.name);
    const auto newest = make_consensus(at(2030, 1, 3), std::string("newest-") + c.name);
    for (const auto* doc : {&older, &newer, &newest}) ASSERT_TRUE(store_->store_consensus(doc->meta, kMd, false, doc->text));
    // Both of the newest two are damaged, so passing over a single entry is not enough to reach
    // the good one.
    for (const auto* doc : {&newer, &newest}) {
      switch (c.damage) {
        case Damage::vanished: std::filesystem::remove(blob_of(*doc)); break;
        case Damage::torn: test::write_file(blob_of(*doc), doc->text.substr(0, 10)); break;
        case Damage::bad_time:
          RawDb(db_path()).exec("UPDATE Consensuses SET valid_after = 'not a time' WHERE digest = 'sha3-256-" +
                                hex_encode(doc->meta.sha3_256_of_whole) + "'");
          break;
      }
    }
    // Opened while store_ is still open for writing, so the two stores share the directory as a
    // reader and a writer would.
    auto reader = open_store(OpenMode::read_only);
    ASSERT_TRUE(reader);
    auto loaded = reader->load_latest_consensus(kMd, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().report();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(input_text_from_bytes(**loaded).value(), older.text);
    EXPECT_EQ(RawDb(db_path()).count("Consensuses"), 3) << "a read-only store changes nothing";
    RawDb(db_path()).exec("DELETE FROM Consensuses; DELETE FROM ExtDocs;");
  }
}

// A reader passes over at most so many damaged entries in one load (it
// cannot delete them, so a cache full of damage would otherwise be walked
// whole): below the bound the older good one still serves; at it and well
// past it the load gives up without a consensus, and without failing.
TEST_F(ConsensusTest, ReadOnlyLoadPassesOverABoundedNumberOfDamagedEntries) {
  // Has to equal the store's own bound, as the cases sit right on it: with 63 damaged entries the
  // good one is still reached, with 64 or 640 the load gives up first.
  constexpr int kPassedOver = 64;
  for (const int damaged : {kPassedOver - 1, kPassedOver, 10 * kPassedOver}) {
    SCOPED_TRACE(damaged);
    const auto good = make_consensus(at(2030, 1, 1), "good-" + std::to_string(damaged));
    ASSERT_TRUE(store_->store_consensus(good.meta, kMd, false, good.text));
    for (int k = 0; k < damaged; ++k) {
      // Dated hour by hour from 1 February, so all of them are newer than the good one of 1
      // January and a load meets them first.
      const auto doc = make_consensus(at(2030, 2, 1) + hours(k), "damaged-" + std::to_string(k));
      ASSERT_TRUE(store_->store_consensus(doc.meta, kMd, false, doc.text));
      std::filesystem::remove(blob_of(doc));
    }
    auto reader = open_store(OpenMode::read_only);
    ASSERT_TRUE(reader);
    auto loaded = reader->load_latest_consensus(kMd, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().report();
    if (damaged < kPassedOver) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ(input_text_from_bytes(**loaded).value(), good.text);
    } else {
      EXPECT_FALSE(*loaded);
    }
    EXPECT_EQ(RawDb(db_path()).count("Consensuses"), damaged + 1) << "a read-only store changes nothing";
    RawDb(db_path()).exec("DELETE FROM Consensuses; DELETE FROM ExtDocs;");
  }
}

TEST_F(ConsensusTest, NonUtf8BlobIsBadUtf8ForTheCaller) {
  auto c = make_consensus(at(2030, 1, 1), "x");
  c.text = "network-status \xff\xfe";
  // The digest is made to match the bad bytes, so the blob counts as intact. The store saves and
  // loads it as it is, and the encoding only fails when the caller asks for text.
  c.meta.sha3_256_of_whole = sha3_256(c.text);
  ASSERT_TRUE(store_->store_consensus(c.meta, kMd, false, c.text));
  auto loaded = store_->load_latest_consensus(kMd, std::nullopt).value();
  ASSERT_TRUE(loaded);
  auto text = input_text_from_bytes(*loaded);
  ASSERT_FALSE(text);
  const DirMgrError error = DirMgrError::BadUtf8InCache{text.error()};
  EXPECT_EQ(error.text(), "Invalid utf-8 in directory cache");
  // The prefix "network-status " is 15 bytes long, so the first bad byte is at offset 15.
  EXPECT_EQ(text.error().valid_up_to, 15u);
}

TEST_F(ConsensusTest, InconsistentRowsAnswerTheirErrorOnceAndAreDropped) {
  struct Case {
    const char* column;
    const char* value;
    const char* debug_prefix;
  };
  // Each value is an SQL expression, not plain text: valid_after copies that column, leaving no
  // time between the two, and the 'gg' case replaces two digits but keeps the length even, so it
  // fails on the characters and not on the length. A signed 64-bit count of nanoseconds from 1970
  // ends at 23:47:16.85 on 11 April 2262, so 23:47:17 is the first whole second past it.
  const Case cases[] = {
      {"fresh_until", "valid_after", "CacheCorruption(\"inconsistent lifetime in database\")"},
      {"sha3_of_signed_part", "'abc'", "BadHexInCache(OddLength)"},
      {"sha3_of_signed_part", "'gg' || substr(sha3_of_signed_part, 3)", "BadHexInCache(InvalidHexCharacter"},
      // Past what a stored time can hold: refused, not read back as 1816.
      {"valid_until", "'9999-12-31 23:59:59'", "Bug(Bug { message: \"sqlite detected bug\""},
      {"valid_until", "'2262-04-11 23:47:17'", "Bug(Bug { message: \"sqlite detected bug\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_prefix);
    const auto good = make_consensus(at(2030, 1, 1), "good");
    const auto bad = make_consensus(at(2030, 1, 2), "bad");
    ASSERT_TRUE(store_->store_consensus(good.meta, kMd, false, good.text));
    ASSERT_TRUE(store_->store_consensus(bad.meta, kMd, false, bad.text));
    {
      RawDb db(db_path());
      db.exec(std::string("UPDATE Consensuses SET ") + c.column + " = " + c.value + " WHERE digest = 'sha3-256-" +
              hex_encode(bad.meta.sha3_256_of_whole) + "'");
    }
    auto meta = store_->latest_consensus_meta(kMd);
    ASSERT_FALSE(meta);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the rest of the message may vary.
    EXPECT_EQ(meta.error().debug().rfind(c.debug_prefix, 0), 0u) << meta.error().debug();
    // The same query again: the first call reported the bad row and dropped it, so now the older
    // good one answers.
    EXPECT_EQ(store_->latest_consensus_meta(kMd).value(), good.meta);
    RawDb(db_path()).exec("DELETE FROM ExtDocs;");
  }
}

TEST_F(ConsensusTest, DigestWithoutItsTypeIsInvalid) {
  const auto c = make_consensus(at(2030, 1, 1), "d");
  ASSERT_TRUE(store_->store_consensus(c.meta, kMd, false, c.text));
  {
    RawDb db(db_path());
    db.exec("PRAGMA foreign_keys = OFF; UPDATE Consensuses SET digest = 'sha1-00';");
  }
  auto meta = store_->latest_consensus_meta(kMd);
  ASSERT_FALSE(meta);
  // The value has the form of a digest but not the sha3-256- prefix that the store writes, and it
  // is refused instead of being taken for a missing consensus.
  EXPECT_EQ(meta.error().text(), "Corrupt cache: Invalid digest in database");
}

} // namespace
} // namespace vorn::tor_directory
