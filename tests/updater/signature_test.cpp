// Signatures made by the minisign tool itself, bound to the announced version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <vorn/core/base64.h>
#include <vorn/updater/signature.h>

#include "minisign_keys.h"
#include "temp_dir.h"

namespace vorn::updater {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using testing::write_plain;

class MinisignFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("minisign-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(testing::make_minisign_keys(dir_ / "pub", dir_ / "sec"));
    ASSERT_TRUE(testing::make_minisign_keys(dir_ / "pub2", dir_ / "sec2"));
    write_plain(dir_ / "pkg", "package bytes \x01\x02");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static int run(const std::string& command) { return testing::run_quietly(command); }

  // The base64 signature text of `pkg` with this trusted comment.
  std::string sign(const std::string& comment, bool legacy = false, const char* key = "sec") {
    const auto sig = dir_ / "pkg.minisig";
    fs::remove(sig);
    EXPECT_TRUE(testing::minisign_sign(dir_ / key, dir_ / "pkg", sig, comment, legacy));
    EXPECT_EQ(run("minisign -V -p " + (dir_ / (key == std::string("sec") ? "pub" : "pub2")).string() + " -m " +
                  (dir_ / "pkg").string() + " -x " + sig.string()),
              0);
    return core::base64_encode(read_all(sig));
  }

  Update update(const std::string& signature, const std::string& version, bool binding) {
    Update u;
    u.config.pubkey = core::base64_encode(read_all(dir_ / "pub"));
    u.config.require_signed_version = binding;
    u.signature = signature;
    u.version = version;
    return u;
  }

  std::string package() { return read_all(dir_ / "pkg"); }

  fs::path dir_;
};

TEST_F(MinisignFixture, VersionFieldOfTheTrustedCommentDecides) {
  struct Case {
    std::string field;
    std::string announced;
    bool binding;
    std::optional<ErrorKind> expected;
    std::string signed_text = {};
  };
  const std::vector<Case> cases = {
      {"version:1.4.2", "1.4.2", true, std::nullopt},
      {"version:1.4.2", "1.4.2", false, std::nullopt},
      {"version:v1.4.2", "1.4.2", true, std::nullopt},
      {"version:vv1.4.2", "1.4.2", true, std::nullopt},
      {"version:1.4.2-beta.1", "1.4.2-beta.1", true, std::nullopt},
      {"version:V1.4.2", "1.4.2", true, ErrorKind::SignedVersionMismatch, "V1.4.2"},
      {"version: 1.4.2", "1.4.2", true, ErrorKind::SignedVersionMismatch, " 1.4.2"},
      {"version:1.4.2+build.7", "1.4.2", true, ErrorKind::SignedVersionMismatch, "1.4.2+build.7"},
      {"version:", "1.4.2", true, ErrorKind::SignedVersionMismatch, ""},
      {"version:1.4.1", "1.4.2", false, ErrorKind::SignedVersionMismatch, "1.4.1"},
      {"version:1.4.2\tversion:9.9.9", "1.4.2", true, std::nullopt},
      {"version:9.9.9\tversion:1.4.2", "1.4.2", true, ErrorKind::SignedVersionMismatch, "9.9.9"},
      {"Version:1.4.2", "1.4.2", false, std::nullopt},
      {"Version:1.4.2", "1.4.2", true, ErrorKind::MissingSignedVersion},
  };
  for (const auto& c : cases) {
    const auto signature = sign("timestamp:1\tfile:pkg\t" + c.field);
    const auto result = verify_update_signature(update(signature, c.announced, c.binding), package());
    if (!c.expected) {
      EXPECT_TRUE(result) << c.field << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result) << c.field;
    EXPECT_EQ(result.error().kind, *c.expected) << c.field;
    if (*c.expected == ErrorKind::SignedVersionMismatch) {
      EXPECT_EQ(result.error().detail, c.signed_text);
    }
  }
  // A comment that is exactly the version field, and a legacy signature.
  EXPECT_TRUE(verify_update_signature(update(sign("version:1.4.2"), "1.4.2", true), package()));
  EXPECT_TRUE(verify_update_signature(update(sign("version:1.4.2", true), "1.4.2", true), package()));
}

TEST_F(MinisignFixture, RefusesForeignKeysChangedBytesAndBrokenTexts) {
  const auto good = sign("timestamp:1\tversion:1.4.2");
  auto text = read_all(dir_ / "pkg.minisig");
  auto changed = package();
  changed[0] ^= 1;
  EXPECT_EQ(verify_update_signature(update(good, "1.4.2", true), changed).error().kind, ErrorKind::Minisign);
  EXPECT_EQ(verify_update_signature(update(sign("version:1.4.2", false, "sec2"), "1.4.2", true), package()).error().kind,
            ErrorKind::Minisign);

  // An altered trusted comment fails the global signature, even with the right version.
  const auto pos = text.find("timestamp:1");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 11, "timestamp:2");
  EXPECT_EQ(verify_update_signature(update(core::base64_encode(text), "1.4.2", true), package()).error().kind,
            ErrorKind::Minisign);

  auto broken_key = update(good, "1.4.2", true);
  broken_key.config.pubkey += "\n";
  EXPECT_EQ(verify_update_signature(broken_key, package()).error().kind, ErrorKind::Base64);
  broken_key.signature = "not base64!";
  EXPECT_EQ(verify_update_signature(broken_key, package()).error().kind, ErrorKind::Base64);  // the key's error first
  auto not_utf8 = update(core::base64_encode(std::string("\xff\xfe")), "1.4.2", true);
  const auto utf8 = verify_update_signature(not_utf8, package());
  EXPECT_EQ(utf8.error().kind, ErrorKind::SignatureUtf8);
  EXPECT_TRUE(utf8.error().display().starts_with("The signature //4= could not be decoded"));
}

} // namespace
} // namespace vorn::updater
