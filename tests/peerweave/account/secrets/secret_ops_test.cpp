#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peerweave/account/secret_ops.h"
#include "peerweave/account/tor_state_dir.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"
#include "secrets_test_support.h"

namespace vorn {
namespace {

constexpr const char* kSavedCopy = "Peerweave needs its existing keychain to open this saved copy";

// Runs without a reachable session bus (see main.cpp): the file backend.
class SecretOps : public ::testing::Test {
 protected:
  SecretOps() : id_(test::fresh_account_id()) {}

  const SecretContext& ctx() const { return home_.context(); }
  void put_record(const std::string& kind, const std::string& id) {
    test::write_text(home_.store_dir(kind, id) / "peerweave" / std::string(64, 'a') / "journal", "j");
  }
  std::string key_file_text(const std::string& kind, const std::string& id) const {
    return vorn::testing::read_all(home_.key_file(kind, id));
  }

  test::SecretsHome home_;
  std::string id_;
};

TEST(SecretNames, EntriesAndValues) {
  const std::string id = test::fresh_account_id();
  EXPECT_EQ(*account_secret_entry("central", id, "onion"), "vorn.peerweave.central." + id + ".onion");
  EXPECT_EQ(*account_secret_entry("service", "beacon-v1", "store"), "vorn.peerweave.service.beacon-v1.store");
  EXPECT_EQ(account_secret_entry("service", "beacon-v1", "onion").error(), "Unknown service secret");
  EXPECT_EQ(account_secret_entry("central", id, "Store").error(), "Unknown account secret");
  EXPECT_EQ(account_secret_entry("central", "beacon-v1", "store").error(), "Invalid account id");
  EXPECT_EQ(account_secret_entry("other", id, "store").error(), "Unknown account scope");

  EXPECT_TRUE(check_secret_value(" "));
  EXPECT_TRUE(check_secret_value(std::string(1280, 'x')));
  std::string bmp;
  for (int i = 0; i < 1280; ++i) bmp += "\xc3\xa9";  // two bytes, one code unit each
  EXPECT_TRUE(check_secret_value(bmp));
  std::string astral;
  for (int i = 0; i < 641; ++i) astral += "\xf0\x9f\x98\x80";  // a surrogate pair each: 1282 units
  EXPECT_EQ(check_secret_value(astral).error(), "Account secret value is too long");
  EXPECT_EQ(check_secret_value("").error(), "Account secret value is empty");
  EXPECT_EQ(check_secret_value(std::string(1281, 'x')).error(), "Account secret value is too long");
}

TEST_F(SecretOps, NewAccountWithoutKeychainUsesTheFile) {
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "unknown");
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "peerweave-keys-v1"));

  auto none = get_account_secret(ctx(), "central", id_, "store");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "file");

  EXPECT_FALSE(*set_account_secret(ctx(), "central", id_, "store", "value-1", false));
  EXPECT_FALSE(*set_account_secret(ctx(), "central", id_, "store", "ignored", true));
  EXPECT_EQ(**get_account_secret(ctx(), "central", id_, "store"), "value-1");
  EXPECT_FALSE(*set_account_secret(ctx(), "central", id_, "store", "value-2", false));
  EXPECT_EQ(**get_account_secret(ctx(), "central", id_, "store"), "value-2");
  EXPECT_EQ(key_file_text("central", id_), R"({"version":1,"backend":"file","secrets":{"store":"value-2"}})");

  EXPECT_TRUE(delete_account_secret(ctx(), "central", id_, "dm-vault-wrap"));  // never stored
  EXPECT_TRUE(delete_account_secret(ctx(), "central", id_, "store"));
  EXPECT_FALSE(*get_account_secret(ctx(), "central", id_, "store"));

  ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "dm-vault-wrap", "w", false));
  test::write_text(home_.key_file("central", id_).string() + ".pending", "stale");
  ASSERT_TRUE(clear_account_secrets(ctx(), "central", id_));
  EXPECT_EQ(key_file_text("central", id_), R"({"version":1,"backend":"file","secrets":{}})");
  EXPECT_FALSE(std::filesystem::exists(home_.key_file("central", id_).string() + ".pending"));
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "file");
}

TEST_F(SecretOps, SavedCopyIsNeverPairedWithANewStoreKey) {
  // Without a key file and without a keychain nothing may choose the file backend.
  put_record("central", id_);
  EXPECT_EQ(get_account_secret(ctx(), "central", id_, "store").error(), kSavedCopy);
  EXPECT_EQ(set_account_secret(ctx(), "central", id_, "onion", "v", false).error(), kSavedCopy);
  EXPECT_FALSE(std::filesystem::exists(home_.key_file("central", id_)));

  // With a file-backed key file the rule guards "store" alone.
  const std::string other = test::fresh_account_id();
  ASSERT_TRUE(get_account_secret(ctx(), "central", other, "onion"));
  put_record("central", other);
  EXPECT_EQ(get_account_secret(ctx(), "central", other, "store").error(), kSavedCopy);
  EXPECT_EQ(set_account_secret(ctx(), "central", other, "store", "v", false).error(), kSavedCopy);
  EXPECT_TRUE(set_account_secret(ctx(), "central", other, "onion", "v", false));
}

TEST_F(SecretOps, EmptyStoreDirectoriesAreNoSavedCopy) {
  std::filesystem::create_directories(home_.store_dir("central", id_) / "peerweave");
  EXPECT_FALSE(*get_account_secret(ctx(), "central", id_, "store"));
  EXPECT_TRUE(set_account_secret(ctx(), "central", id_, "store", "fresh", false));
}

TEST_F(SecretOps, TorStateLivesOutsideTheStoreTree) {
  auto tor = peerweave_tor_state_dir(home_.data(), "central", id_);
  ASSERT_TRUE(tor);
  EXPECT_EQ(*tor, home_.data() / "peerweave-tor" / "central" / id_);
  EXPECT_EQ(peerweave_tor_state_dir(home_.data(), "central", "x").error(), "Invalid account id");

  test::write_text(*tor / "state", "tor state");
  EXPECT_FALSE(*get_account_secret(ctx(), "central", id_, "store"));  // no saved copy made by Tor

  put_record("central", id_);
  const auto scope = parse_account_scope("central", id_).value();
  auto claimed = store_claim(scope);
  ASSERT_TRUE(claimed);
  const std::string root = home_.data().string();
  ASSERT_TRUE(store_erase({root, scope}));
  EXPECT_FALSE(std::filesystem::exists(home_.store_dir("central", id_)));
  EXPECT_EQ(vorn::testing::read_all(*tor / "state"), "tor state");
}

TEST_F(SecretOps, BeaconServiceSetsItsUnreadableStoreAside) {
  const auto service = home_.data() / "peerweave" / "service";
  put_record("service", "beacon-v1");
  for (const char* name : {"beacon-v1.lost-5", "beacon-v1.lost-17", "beacon-v1.lost-100", "beacon-v1.lost-abc"}) {
    std::filesystem::create_directories(service / name / "inner");
  }
  test::write_text(service / "beacon-v1.lost-42", "a plain file");
  home_.set_now(1'700'000'000);
  std::filesystem::create_directories(service / "beacon-v1.lost-1700000000");  // taken: the next number is used

  auto none = get_account_secret(ctx(), "service", "beacon-v1", "store");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(get_account_secret(ctx(), "service", "beacon-v1", "onion").error(), "Unknown service secret");

  auto set = set_account_secret(ctx(), "service", "beacon-v1", "store", "beacon-key", false);
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(*set);
  EXPECT_FALSE(std::filesystem::exists(service / "beacon-v1"));
  EXPECT_EQ(vorn::testing::read_all(service / "beacon-v1.lost-1700000001" / "peerweave" / std::string(64, 'a') / "journal"),
            "j");
  EXPECT_TRUE(std::filesystem::exists(service / "beacon-v1.lost-1700000000"));  // the most recent older copy
  EXPECT_FALSE(std::filesystem::exists(service / "beacon-v1.lost-100"));
  EXPECT_FALSE(std::filesystem::exists(service / "beacon-v1.lost-17"));
  EXPECT_FALSE(std::filesystem::exists(service / "beacon-v1.lost-5"));
  EXPECT_TRUE(std::filesystem::exists(service / "beacon-v1.lost-abc"));
  EXPECT_TRUE(std::filesystem::is_regular_file(service / "beacon-v1.lost-42"));

  EXPECT_EQ(**get_account_secret(ctx(), "service", "beacon-v1", "store"), "beacon-key");
  EXPECT_FALSE(*set_account_secret(ctx(), "service", "beacon-v1", "store", "second", false));
}

TEST_F(SecretOps, EmptyBeaconDirectoryNeitherBlocksNorIsSetAside) {
  // Fresh data directory of its own: the beacon service is one account per home.
  std::filesystem::create_directories(home_.store_dir("service", "beacon-v1"));
  auto set = set_account_secret(ctx(), "service", "beacon-v1", "store", "beacon-key", false);
  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE(*set);
  EXPECT_TRUE(std::filesystem::exists(home_.store_dir("service", "beacon-v1")));
  EXPECT_EQ(**get_account_secret(ctx(), "service", "beacon-v1", "store"), "beacon-key");
}

TEST_F(SecretOps, AccountKeysAreMadeOnceKeptAndRotated) {
  auto first = load_or_create_key32(ctx(), id_, "onion", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*load_or_create_key32(ctx(), id_, "onion", false), *first);
  EXPECT_NE(*load_or_create_key32(ctx(), id_, "onion-holder", false), *first);

  auto rotated = load_or_create_key32(ctx(), id_, "onion", true);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *first);
  EXPECT_EQ(*load_or_create_key32(ctx(), id_, "onion", false), *rotated);

  ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "onion", std::string(62, 'A') + "0F", false));
  auto upper = load_or_create_key32(ctx(), id_, "onion", false);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->bytes()[0], 0xaa);
  EXPECT_EQ(upper->bytes()[31], 0x0f);

  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "direct-endpoint", bad, false));
    EXPECT_EQ(load_or_create_key32(ctx(), id_, "direct-endpoint", false).error(), "Invalid Peerweave onion key");
    EXPECT_EQ(**get_account_secret(ctx(), "central", id_, "direct-endpoint"), bad);
  }
  EXPECT_TRUE(load_or_create_key32(ctx(), id_, "direct-endpoint", true));

  ASSERT_TRUE(clear_account_secrets(ctx(), "central", id_));
  EXPECT_NE(*load_or_create_key32(ctx(), id_, "onion", false), *rotated);
}

// A keychain whose every call throws, to end an operation abnormally.
class ThrowingKeychain final : public Keychain {
 public:
  core::Expected<std::optional<std::string>, KeychainError> read(std::string_view) override {
    throw std::runtime_error("keychain exploded");
  }
  core::Expected<void, KeychainError> write(std::string_view, std::string_view) override {
    throw std::runtime_error("keychain exploded");
  }
  core::Expected<void, KeychainError> remove(std::string_view) override {
    throw std::runtime_error("keychain exploded");
  }
  core::Expected<bool, std::string> secret_service_missing() override { return false; }
};

TEST_F(SecretOps, AnAbnormalEndPoisonsTheLock) {
  // In a child process: the poisoned lock is process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SecretContext broken = ctx();
        broken.keychain = std::make_shared<ThrowingKeychain>();
        try {
          (void)get_account_secret(broken, "central", id_, "store");
        } catch (const std::exception&) {
        }
        auto after = get_account_secret(ctx(), "central", test::fresh_account_id(), "store");
        std::_Exit(!after && after.error() == "peerweave secret lock poisoned" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorn
