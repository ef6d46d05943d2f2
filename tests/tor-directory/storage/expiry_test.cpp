#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using test::make_consensus;
using test::RawDb;

class ExpiryTest : public test::CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_);
  }
  void expire() { ASSERT_TRUE(store_->expire_dir_store(ExpirationConfig{}, now_)); }
  // A consensus whose valid_until lies `ago` before now.
  test::TestConsensus consensus_until(std::chrono::system_clock::duration ago, std::string_view tag) {
    auto c = make_consensus(now_ - ago - hours(3), tag);
    return c;
  }
  std::filesystem::path blob_of(const test::TestConsensus& c) const {
    return blobs() / ("con_microdesc_sha3-256-" + hex_encode(c.meta.sha3_256_of_whole));
  }
  std::unique_ptr<SqliteDirStore> store_;
  // Every expiry runs at this instant, whatever the machine's date.
  SystemTime now_ = test::at(2031, 3, 14, 12, 0, 0) + std::chrono::milliseconds(250);
};

TEST_F(ExpiryTest, EachKindOfDocumentKeepsItsRetention) {
  // Authority certificates: gone once expired.
  const AuthCertKeyIds expired{Fingerprint{1}, Fingerprint{1}};
  const AuthCertKeyIds valid{Fingerprint{2}, Fingerprint{2}};
  const std::vector<AuthCertEntry> certs{{expired, now_ - days(30), now_ - seconds(1), "expired"},
                                         {valid, now_ - days(30), now_ + seconds(30), "valid"}};
  ASSERT_TRUE(store_->store_authcerts(certs));
  // Microdescriptors: seven days after they were last listed.
  const std::vector<MicrodescEntry> stale{{"stale", MdDigest{1}}};
  const std::vector<MicrodescEntry> fresh{{"fresh", MdDigest{2}}};
  ASSERT_TRUE(store_->store_microdescs(stale, now_ - days(7) - seconds(1)));
  ASSERT_TRUE(store_->store_microdescs(fresh, now_ - days(6)));
  // Router descriptors: five days after publication.
  const std::vector<RouterDescEntry> rds{{"old", now_ - days(5) - seconds(10), RdDigest{1}},
                                         {"new", now_ - days(4), RdDigest{2}}};
  ASSERT_TRUE(store_->store_routerdescs(rds));
  // Bridge descriptors: until `until`, and never fetched in the future.
  ASSERT_TRUE(store_->store_bridgedesc("Bridge future", {now_ + hours(1), "f"}, now_ + days(1)));
  ASSERT_TRUE(store_->store_bridgedesc("Bridge over", {now_ - days(2), "o"}, now_ - hours(1)));
  ASSERT_TRUE(store_->store_bridgedesc("Bridge ok", {now_ - hours(1), "k"}, now_ + hours(1)));
  // Consensuses: two days past valid_until; the orphaned blob goes with them.
  const auto old_consensus = consensus_until(days(2) + seconds(1), "old");
  const auto recent_consensus = consensus_until(days(1), "recent");
  ASSERT_TRUE(store_->store_consensus(old_consensus.meta, ConsensusFlavor::microdesc, false, old_consensus.text));
  ASSERT_TRUE(
      store_->store_consensus(recent_consensus.meta, ConsensusFlavor::microdesc, false, recent_consensus.text));

  expire();

  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT contents FROM Authcerts"), "valid");
  EXPECT_EQ(db.query("SELECT contents FROM Microdescs"), "fresh");
  EXPECT_EQ(db.query("SELECT contents FROM RouterDescs"), "new");
  EXPECT_EQ(db.query("SELECT bridge_line FROM BridgeDescs"), "Bridge ok");
  EXPECT_EQ(db.count("Consensuses"), 1);
  EXPECT_EQ(db.query("SELECT digest FROM ExtDocs"),
            "sha3-256-" + hex_encode(recent_consensus.meta.sha3_256_of_whole));
  EXPECT_FALSE(std::filesystem::exists(blob_of(old_consensus)));
  EXPECT_TRUE(std::filesystem::exists(blob_of(recent_consensus)));
  EXPECT_EQ(db.query("PRAGMA foreign_key_check"), "");
}

TEST_F(ExpiryTest, BlobRowsExpireByTheirOwnDateAndOldTypeNamesCount) {
  const auto c = consensus_until(hours(1), "c");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text));
  test::write_file(blobs() / "legacy", "legacy");
  test::write_file(blobs() / "soon", "soon");
  {
    RawDb db(db_path());
    // An older store recorded consensus blobs with the type "sha3-256".
    db.exec("INSERT INTO ExtDocs VALUES ('sha3-256-11', datetime('now'), '2999-01-01 00:00:00.0+00:00', "
            "'sha3-256', 'legacy')");
    db.exec("INSERT INTO ExtDocs VALUES ('other-1', datetime('now'), '2999-01-01 00:00:00.0+00:00', 'other', 'soon')");
    db.exec("UPDATE ExtDocs SET expires = '2000-01-01 00:00:00.0+00:00' WHERE type = 'con_microdesc'");
  }
  expire();
  RawDb db(db_path());
  EXPECT_EQ(db.query("SELECT filename FROM ExtDocs"), "soon");
  EXPECT_EQ(db.count("Consensuses"), 0) << "cascade from the expired blob row";
  EXPECT_FALSE(std::filesystem::exists(blobs() / "legacy"));
  EXPECT_FALSE(std::filesystem::exists(blob_of(c)));
}

// A consensus row kept by the consensus retention keeps its blob row and file,
// whatever that retention is: the manager lengthens it to the post-valid
// tolerance, which may be longer than the blob row's own date (its
// valid_until plus four days). Past the retention, all three go.
TEST_F(ExpiryTest, KeptConsensusKeepsItsBlobAtAnyRetention) {
  for (const seconds retention : std::initializer_list<seconds>{days(2), days(4), days(4) + seconds(1), days(5),
                                                                 days(40), days(4000)}) {
    SCOPED_TRACE(retention.count());
    const auto kept = consensus_until(retention, "kept");
    const auto gone = consensus_until(retention + seconds(1), "gone");
    ASSERT_TRUE(store_->store_consensus(kept.meta, ConsensusFlavor::microdesc, false, kept.text));
    ASSERT_TRUE(store_->store_consensus(gone.meta, ConsensusFlavor::microdesc, false, gone.text));
    ExpirationConfig limits;
    limits.consensuses = retention;
    ASSERT_TRUE(store_->expire_dir_store(limits, now_));
    {
      RawDb db(db_path());
      EXPECT_EQ(db.count("Consensuses"), 1);
      EXPECT_EQ(db.query("SELECT digest FROM ExtDocs"), "sha3-256-" + hex_encode(kept.meta.sha3_256_of_whole));
    }
    EXPECT_TRUE(std::filesystem::exists(blob_of(kept)));
    EXPECT_FALSE(std::filesystem::exists(blob_of(gone)));
    // Reopened, the store still loads it.
    store_.reset();
    store_ = open_store();
    ASSERT_TRUE(store_);
    auto loaded = store_->load_latest_consensus(ConsensusFlavor::microdesc, false);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(input_text_from_bytes(**loaded).value(), kept.text);
    ASSERT_TRUE(store_->delete_consensus(kept.meta));
    ASSERT_TRUE(store_->expire_dir_store(ExpirationConfig{}, now_));
  }
  // A retention as long as a duration holds keeps everything and fails nothing.
  const auto old = consensus_until(days(4000), "old");
  ASSERT_TRUE(store_->store_consensus(old.meta, ConsensusFlavor::microdesc, false, old.text));
  ExpirationConfig forever;
  forever.consensuses = std::chrono::nanoseconds::max();
  ASSERT_TRUE(store_->expire_dir_store(forever, now_));
  EXPECT_EQ(RawDb(db_path()).count("Consensuses"), 1);
  EXPECT_TRUE(std::filesystem::exists(blob_of(old)));
}

TEST_F(ExpiryTest, BlobRowsCompareWithNowToTheSecond) {
  // A row expiring later in the current second sorts after now's
  // datetime('now') text and outlives the sweep; one from the second before does not.
  test::write_file(blobs() / "soon", "soon");
  test::write_file(blobs() / "past", "past");
  {
    RawDb db(db_path());
    db.exec("INSERT INTO ExtDocs VALUES ('other-1', datetime('now'), '2031-03-14 12:00:00.9+00:00', 'other', 'soon')");
    db.exec("INSERT INTO ExtDocs VALUES ('other-2', datetime('now'), '2031-03-14 11:59:59.9+00:00', 'other', 'past')");
  }
  expire();
  EXPECT_EQ(RawDb(db_path()).query("SELECT filename FROM ExtDocs"), "soon");
  EXPECT_TRUE(std::filesystem::exists(blobs() / "soon"));
  EXPECT_FALSE(std::filesystem::exists(blobs() / "past"));
}

TEST_F(ExpiryTest, MissingFileOfAnExpiredRowIsOnlyAWarning) {
  const auto c = consensus_until(days(3), "gone");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text));
  std::filesystem::remove(blob_of(c));
  expire();
  EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 0);
  EXPECT_TRUE(logged("Couldn't remove orphaned blob file " + blob_of(c).string()));
}

TEST_F(ExpiryTest, FailureInTheMiddleChangesNothingAndRemovesNoFile) {
  const auto c = consensus_until(days(3), "kept");
  ASSERT_TRUE(store_->store_consensus(c.meta, ConsensusFlavor::microdesc, false, c.text));
  const std::vector<RouterDescEntry> rds{{"old", now_ - days(9), RdDigest{1}}};
  ASSERT_TRUE(store_->store_routerdescs(rds));
  const std::vector<MicrodescEntry> stale{{"stale", MdDigest{1}}};
  ASSERT_TRUE(store_->store_microdescs(stale, now_ - days(30)));
  RawDb(db_path()).exec("CREATE TRIGGER stop BEFORE DELETE ON RouterDescs BEGIN SELECT RAISE(ABORT, 'stop'); END;");

  EXPECT_FALSE(store_->expire_dir_store(ExpirationConfig{}, now_));
  RawDb db(db_path());
  EXPECT_EQ(db.count("Microdescs"), 1);
  EXPECT_EQ(db.count("Consensuses"), 1);
  EXPECT_EQ(db.count("RouterDescs"), 1);
  EXPECT_TRUE(std::filesystem::exists(blob_of(c)));
}

TEST_F(ExpiryTest, SweepUsesTheConsensusRetentionOnFileTimes) {
  test::write_file(blobs() / "three-days", "x");
  test::write_file(blobs() / "an-hour", "x");
  test::set_modified(blobs() / "three-days", now_ - days(3));
  test::set_modified(blobs() / "an-hour", now_ - hours(1));
  expire();
  EXPECT_FALSE(std::filesystem::exists(blobs() / "three-days"));
  EXPECT_TRUE(std::filesystem::exists(blobs() / "an-hour"));
}

} // namespace
} // namespace vorn::tor_directory
