#include <gtest/gtest.h>

#include "support.h"

namespace vorn::tor_directory {
namespace {

using std::chrono::hours;
using test::at;
using test::RawDb;

class DocumentsTest : public test::CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_);
  }
  std::unique_ptr<SqliteDirStore> store_;
};

MdDigest md(std::uint8_t n) { return MdDigest{n}; }

TEST_F(DocumentsTest, MicrodescriptorsLookupStoreAndListedTimes) {
  const std::vector<MicrodescEntry> mds{{"md one", md(1)}, {"md two", md(2)}};
  ASSERT_TRUE(store_->store_microdescs(mds, at(2030, 1, 10)));
  EXPECT_TRUE(store_->microdescs({}).value().empty());
  const std::vector<MdDigest> query{md(1), md(3), md(1)};
  const auto found = store_->microdescs(query).value();
  EXPECT_EQ(found, (std::map<MdDigest, std::string>{{md(1), "md one"}}));

  RawDb db(db_path());
  const auto listed = [&] { return db.query("SELECT last_listed FROM Microdescs WHERE sha256_digest = '01" +
                                            std::string(62, '0') + "'"); };
  EXPECT_EQ(listed(), "2030-01-10 00:00:00.0+00:00");
  const std::vector<MdDigest> one{md(1), md(9)};
  ASSERT_TRUE(store_->update_microdescs_listed(one, at(2030, 1, 5)));
  EXPECT_EQ(listed(), "2030-01-10 00:00:00.0+00:00") << "never moved back";
  ASSERT_TRUE(store_->update_microdescs_listed(one, at(2030, 1, 12)));
  EXPECT_EQ(listed(), "2030-01-12 00:00:00.0+00:00");
  // Storing again replaces text and time, even an earlier time.
  const std::vector<MicrodescEntry> again{{"md one v2", md(1)}};
  ASSERT_TRUE(store_->store_microdescs(again, at(2030, 1, 1)));
  EXPECT_EQ(listed(), "2030-01-01 00:00:00.0+00:00");
  EXPECT_EQ(store_->microdescs(query).value().at(md(1)), "md one v2");
}

// Batches run in one read transaction on kept statements: once a lookup has
// answered, successful or not, another connection must be able to write at
// once (no busy wait: the raw connection has no timeout).
TEST_F(DocumentsTest, LookupsLeaveNoLockBehindAndSurviveANewConnection) {
  const std::vector<MicrodescEntry> mds{{"md one", md(1)}, {"md two", md(2)}};
  ASSERT_TRUE(store_->store_microdescs(mds, at(2030, 1, 10)));
  const std::vector<MdDigest> query{md(1), md(2), md(3)};
  RawDb db(db_path());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(store_->microdescs(query).value().size(), 2u);
    db.exec("UPDATE Microdescs SET last_listed = last_listed");
  }
  // A row that fails in the middle of a batch ends the lookup and its
  // transaction.
  db.exec("UPDATE Microdescs SET contents = 5 WHERE contents = 'md two'");
  EXPECT_FALSE(store_->microdescs(query));
  db.exec("UPDATE Microdescs SET contents = 'md two' WHERE contents = 5");
  EXPECT_EQ(store_->microdescs(query).value().size(), 2u);

  // A read-only store that becomes the writer gets a new connection; its
  // kept statements go with the old one.
  store_.reset();
  auto holder = open_store();
  auto reader = open_store();
  ASSERT_TRUE(reader->is_readonly());
  EXPECT_EQ(reader->microdescs(query).value().size(), 2u);
  holder.reset();
  ASSERT_TRUE(reader->upgrade_to_readwrite().value());
  EXPECT_EQ(reader->microdescs(query).value().size(), 2u);
  db.exec("UPDATE Microdescs SET last_listed = last_listed");
}

TEST_F(DocumentsTest, AuthcertsNeedBothFingerprintsAndWriteAllOrNothing) {
  const AuthCertKeyIds key{Fingerprint{1}, Fingerprint{2}};
  const AuthCertKeyIds other_sk{Fingerprint{1}, Fingerprint{3}};
  const std::vector<AuthCertEntry> certs{{key, at(2030, 1, 1), at(2031, 1, 1), "cert"}};
  ASSERT_TRUE(store_->store_authcerts(certs));
  const std::vector<AuthCertKeyIds> query{key, other_sk};
  EXPECT_EQ(store_->authcerts(query).value(), (std::map<AuthCertKeyIds, std::string>{{key, "cert"}}));

  RawDb(db_path()).exec(
      "CREATE TRIGGER third BEFORE INSERT ON Authcerts WHEN NEW.contents = 'third' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const std::vector<AuthCertEntry> batch{{{Fingerprint{7}, Fingerprint{1}}, at(2030, 1, 1), at(2031, 1, 1), "first"},
                                         {{Fingerprint{7}, Fingerprint{2}}, at(2030, 1, 1), at(2031, 1, 1), "second"},
                                         {{Fingerprint{7}, Fingerprint{3}}, at(2030, 1, 1), at(2031, 1, 1), "third"}};
  EXPECT_FALSE(store_->store_authcerts(batch));
  EXPECT_EQ(RawDb(db_path()).count("Authcerts"), 1);
}

TEST_F(DocumentsTest, RouterDescriptors) {
  const std::vector<RouterDescEntry> descs{{"router a", at(2030, 1, 1), RdDigest{0xaa}}};
  ASSERT_TRUE(store_->store_routerdescs(descs));
  const std::vector<RdDigest> query{RdDigest{0xaa}, RdDigest{0xbb}};
  EXPECT_EQ(store_->routerdescs(query).value(), (std::map<RdDigest, std::string>{{RdDigest{0xaa}, "router a"}}));
  EXPECT_EQ(RawDb(db_path()).query("SELECT sha1_digest FROM RouterDescs"), "aa" + std::string(38, '0'));
}

TEST_F(DocumentsTest, BridgeDescriptorsKeepTheirFetchTimeToTheNanosecond) {
  const std::string line = "Bridge obfs4 192.0.2.1:443 0123456789ABCDEF0123456789ABCDEF01234567 cert=x iat-mode=0";
  const SystemTime fetched = at(2030, 5, 6, 7, 8, 9) + std::chrono::nanoseconds(123456789);
  ASSERT_TRUE(store_->store_bridgedesc(line, {fetched, "router bridge"}, fetched + hours(24)));
  const auto found = store_->lookup_bridgedesc(line).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->fetched, fetched);
  EXPECT_EQ(found->document, "router bridge");
  EXPECT_FALSE(store_->lookup_bridgedesc("Bridge 198.51.100.1:1").value());
  ASSERT_TRUE(store_->delete_bridgedesc(line));
  EXPECT_FALSE(store_->lookup_bridgedesc(line).value());
}

TEST_F(DocumentsTest, ProtocolRecommendationRoundTripsAndBadJsonIsNamed) {
  EXPECT_FALSE(store_->cached_protocol_recommendation().value());
  ProtocolStatuses statuses{{*ProtocolList::parse("Link=4-5 Relay=2"), *ProtocolList::parse("Link=4")},
                            {*ProtocolList::parse("Relay=1-4"), *ProtocolList::parse("")}};
  ASSERT_TRUE(store_->update_protocol_recommendation(at(2030, 1, 1), statuses));
  ProtocolStatuses newer = statuses;
  newer.client.required = *ProtocolList::parse("Link=5");
  ASSERT_TRUE(store_->update_protocol_recommendation(at(2030, 1, 2), newer));
  const auto cached = store_->cached_protocol_recommendation().value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->first, at(2030, 1, 2));
  EXPECT_EQ(cached->second, newer);
  EXPECT_EQ(RawDb(db_path()).count("ProtocolStatus"), 1);

  for (const char* bad : {"{not json", R"({"client":{"recommended":"Link=x","required":""},"relay":{}})"}) {
    RawDb(db_path()).exec(std::string("UPDATE ProtocolStatus SET statuses = '") + bad + "'");
    auto result = store_->cached_protocol_recommendation();
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text(), "Invalid JSON in directory cache");
    EXPECT_EQ(result.error().kind(), ErrorKind::cache_corrupted);
  }
}

} // namespace
} // namespace vorn::tor_directory
