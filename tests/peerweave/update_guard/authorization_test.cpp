// Root attestations signed with the minisign CLI, release documents, and the
// three package questions with their logged reasons.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <vorn/core/log.h>
#include <vorn/core/minisign.h>

#include "guard_test_support.h"
#include "peerweave/update_guard/guard.h"
#include "peerweave/update_guard/release.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;
constexpr const char* kBeacon = "vorn-peerweave-beacon-v1";
constexpr const char* kRelease = "vorn-peerweave-release-v1";
constexpr const char* kPackageBytes = "the package bytes";
constexpr const char* kPackageUrl = "https://mirror.example/pkg/vorn-2.0.0.AppImage";

std::vector<std::string> gates(const core::CapturingLogSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    for (const auto& field : record.fields) {
      if (record.target == "vorn_desktop" && field.name == "gate") out.push_back(field.value);
    }
  }
  return out;
}

json attestation(const std::string& version = "2.0.0", json targets = json::array({"linux-x86_64"})) {
  json d = doc(R"({"version":1,"domain":"vorn-peerweave-update-root-v1","package_signature":"PKGSIG","root_chain":[]})");
  d["release_version"] = version;
  d["targets"] = std::move(targets);
  d["package_sha256"] = sha256_hex(kPackageBytes).value();
  d["beacon_root"] = nullptr;
  return d;
}

json root_json(int generation) { return json::parse(root_text(generation)); }

class AuthorizationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link1_ = chain_link(1);
    auto dir = std::filesystem::temp_directory_path() / ("guard-minisign-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dir_ = dir;

    json with_root = attestation();
    with_root["beacon_root"] = root_json(0);
    json chained = attestation();
    chained["beacon_root"] = root_json(1);
    chained["root_chain"] = {link1_["keys"], link1_["activate"]};
    json late = chained;
    late["root_chain"][0]["issued_at"] = 5'000'000'000ULL;  // re-signed below
    json five = attestation("2.0.0", {"linux-x86_64", "a", "b", "c", "d"});
    json upper_target = attestation("2.0.0", {"linux-x86_64", "Linux"});
    json upper_sha = attestation();
    upper_sha["package_sha256"] = [] {
      auto s = sha256_hex(kPackageBytes).value();
      for (auto& c : s) c = static_cast<char>(std::toupper(c));
      return s;
    }();
    json no_root_member = attestation();
    no_root_member.erase("beacon_root");
    json other_digest = attestation();
    other_digest["package_sha256"] = sha256_hex("other bytes").value();
    json other_version = attestation("1.9.0");
    json other_target = attestation("2.0.0", {"linux-aarch64"});

    // The late chain needs a keys document re-signed with its new issued_at.
    json late_keys = link1_["keys"];
    late_keys.erase("sigs");
    late_keys["issued_at"] = 5'000'000'000ULL;
    late_keys = sign(late_keys, kBeacon, two_of(0));
    json late_activate = link1_["activate"];
    late_activate.erase("sigs");
    late_activate["authorizes"] = beacon_digest(late_keys).value();
    late["root_chain"] = {late_keys, sign(late_activate, kBeacon, two_of(1))};

    docs_ = {attestation(), with_root, chained, late, five, upper_target, upper_sha, no_root_member, other_digest,
             other_version, other_target};
    json request = {{"minisign", {{"dir", dir.string()}, {"docs", docs_}}}};
    auto answer = run_signer(request).at("minisign");
    pubkey_ = answer.at("pubkey").get<std::string>();
    sigs_ = answer.at("sigs").get<std::vector<std::string>>();
    json legacy_request = {{"minisign", {{"dir", dir.string()}, {"docs", {attestation()}}, {"legacy", true}}}};
    legacy_sig_ = run_signer(legacy_request).at("minisign").at("sigs").at(0).get<std::string>();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override { core::process_logger().configure(core::LogFilter::parse("warn").value(), {log_}); }
  void TearDown() override { core::process_logger().configure(core::LogFilter::parse("info").value(), {}); }

  static json entry(std::size_t i) { return {{"document", docs_.at(i)}, {"signature", sigs_.at(i)}}; }
  static json release_doc(std::vector<json> entries) {
    json raw = {{"version", "2.0.0"}, {"peerweave_roots", json::array()}};
    for (auto& e : entries) raw["peerweave_roots"].push_back(std::move(e));
    return raw;
  }
  static AnnouncedUpdate update(json raw, const std::string& url = kPackageUrl) {
    return AnnouncedUpdate{"2.0.0", *core::parse_url(url), "PKGSIG", std::move(raw)};
  }
  static GuardResult<RootAttestation> verify(const json& raw, std::optional<Root> reference, bool adopt,
                                             std::uint64_t trusted = 1'000'000) {
    return verify_root_attestation(raw, "2.0.0", "linux-x86_64", "PKGSIG", pubkey_, std::move(reference), trusted,
                                   adopt);
  }

  // A release document for generation 1, signed by generation 1.
  static json release(json changes = json::object()) {
    json r = doc(R"({"version":1,"release_version":"2.0.0","platform":"linux-x86_64",
                     "manifest_url":"https://mirror.example/latest.json","minisign_signature":"PKGSIG",
                     "beacon_generation":1,"shipped_beacon_generation":1,"root_chain":[]})");
    r["package_url"] = kPackageUrl;
    r["shipped_beacon_keys"] = keys_json(keys_of(1));
    r.merge_patch(changes);
    return sign(r, kRelease, two_of(1));
  }

  // Reports `mode` with a beacon state at generation 1.
  void report(UpdateGuard& guard, const std::string& mode) {
    json s = beacon_state(json::array({link1_}), 1);
    s["signedDark"] = false;
    s["thresholdSequence"] = 0;
    s["trustedTimeMs"] = 1'000'000;
    ASSERT_TRUE(guard.update_policy_from_beacons(mode, s));
  }

  core::ManualClock clock_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  static inline std::filesystem::path dir_;
  static inline json link1_;
  static inline std::vector<json> docs_;
  static inline std::vector<std::string> sigs_;
  static inline std::string pubkey_, legacy_sig_;
};

TEST_F(AuthorizationTest, MinisignTextsFromTheCli) {
  const auto text = canonical_json(docs_[0]);
  EXPECT_TRUE(core::verify_minisign_text(text, pubkey_, sigs_[0]));
  EXPECT_TRUE(core::verify_minisign_text(text, pubkey_, legacy_sig_));
  EXPECT_FALSE(core::verify_minisign_text(text + " ", pubkey_, sigs_[0]));
  EXPECT_FALSE(core::verify_minisign_text(text, pubkey_, sigs_[1]));
  EXPECT_FALSE(core::verify_minisign_text(text, "not base64", sigs_[0]));
}

TEST_F(AuthorizationTest, AttestationChoiceTable) {
  const json third = release_doc({entry(9), entry(10), entry(0)});
  EXPECT_TRUE(verify(third, std::nullopt, true));
  std::vector<json> sixteen_others(16, entry(9));
  sixteen_others.push_back(entry(0));
  EXPECT_FALSE(verify(release_doc(sixteen_others), std::nullopt, true));
  json bad_first = entry(0);
  bad_first["signature"] = sigs_[1];
  EXPECT_FALSE(verify(release_doc({bad_first, entry(0)}), std::nullopt, true));
  EXPECT_TRUE(verify(release_doc({entry(0)}), std::nullopt, true));
  json legacy = entry(0);
  legacy["signature"] = legacy_sig_;
  EXPECT_TRUE(verify(release_doc({legacy}), std::nullopt, true));
  json extra = entry(0);
  extra["comment"] = "x";
  EXPECT_FALSE(verify(release_doc({extra}), std::nullopt, true));
}

TEST_F(AuthorizationTest, AttestationRuleTable) {
  struct Case {
    const char* name;
    std::size_t index;
    std::optional<Root> reference;
    bool adopt;
    bool accepted;
  };
  const Case cases[] = {
      {"null root, no reference", 0, std::nullopt, true, true},
      {"null root against a reference", 0, root_of(0), true, false},
      {"root adopted", 1, std::nullopt, true, true},
      {"root without adoption", 1, std::nullopt, false, false},
      {"root equal to the reference", 1, root_of(0), false, true},
      {"chain from the reference", 2, root_of(0), false, true},
      {"chain without a reference", 2, std::nullopt, true, false},
      {"chain already at its end", 2, root_of(1), false, true},
      {"chain issued more than a day late", 3, root_of(0), false, false},
      {"a fifth target", 4, std::nullopt, true, false},
      {"upper-case target", 5, std::nullopt, true, false},
      {"upper-case package digest", 6, std::nullopt, true, false},
      {"no beacon_root member", 7, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(verify(release_doc({entry(c.index)}), c.reference, c.adopt)), c.accepted) << c.name;
  }
  EXPECT_TRUE(verify(release_doc({entry(3)}), root_of(0), false, 5'000'000'000ULL - kOneDayMs));
}

TEST_F(AuthorizationTest, ReleaseDocuments) {
  UpdateGuard guard(clock_, root_text(0));
  EXPECT_FALSE(guard.verify_release_document(release()));  // no beacon key state yet
  report(guard, "off-grid-paused");
  ASSERT_TRUE(guard.verify_release_document(release()));
  auto mirror = guard.authorize_update_download();
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror.value().kind, UpdateSource::Kind::mirror);
  EXPECT_EQ(mirror.value().mirror->text(), "https://mirror.example/latest.json");

  json extra = release({{"note", "x"}});
  EXPECT_FALSE(guard.verify_release_document(extra));
  EXPECT_FALSE(guard.verify_release_document(release({{"beacon_generation", 0}})));
  EXPECT_FALSE(guard.verify_release_document(release({{"shipped_beacon_generation", 2}})));
  EXPECT_FALSE(guard.verify_release_document(release({{"manifest_url", "https://releases.vorn.chat/x"}})));
  json version2 = release({{"version", 2}});
  EXPECT_FALSE(guard.verify_release_document(version2));
  json unsigned_release = release();
  unsigned_release.erase("sigs");
  EXPECT_FALSE(guard.verify_release_document(unsigned_release));
  // The earlier authorization stands.
  auto still = guard.authorize_update_download();
  ASSERT_TRUE(still);
  EXPECT_EQ(still.value().kind, UpdateSource::Kind::mirror);
}

TEST_F(AuthorizationTest, PackageQuestionsAndTheirReasons) {
  const json good = release_doc({entry(0)});
  const json none = release_doc({});

  // No policy, no beacon root: the package passes without attestation.
  UpdateGuard rootless(clock_, "null");
  EXPECT_TRUE(rootless.check_package_authorization(update(none), pubkey_));
  EXPECT_TRUE(rootless.verify_downloaded_package(update(none), "any bytes", pubkey_));
  EXPECT_EQ(rootless.authorize_update_download().value().kind, UpdateSource::Kind::configured);
  // With a beacon root, nothing passes before a policy is reported.
  UpdateGuard guard(clock_, root_text(0));
  EXPECT_FALSE(guard.check_package_authorization(update(good), pubkey_));

  // Open mode: an attestation is required; the bytes must match it.
  ASSERT_TRUE(rootless.update_policy_from_beacons("normal", std::nullopt));
  EXPECT_FALSE(rootless.check_package_authorization(update(none), pubkey_));
  EXPECT_TRUE(rootless.check_package_authorization(update(good), pubkey_));
  EXPECT_TRUE(rootless.verify_downloaded_package(update(good), kPackageBytes, pubkey_));
  EXPECT_FALSE(rootless.verify_downloaded_package(update(release_doc({entry(8)})), kPackageBytes, pubkey_));

  // Pause: no release check, but downloaded bytes still verify.
  ASSERT_TRUE(rootless.set_local_network_pause(true));
  EXPECT_FALSE(rootless.authorize_update_download());
  EXPECT_TRUE(rootless.verify_downloaded_package(update(good), kPackageBytes, pubkey_));

  // Dark without an authorized release.
  report(guard, "off-grid-paused");
  EXPECT_FALSE(guard.authorize_update_download());
  // Dark with a release: the attestation must ship the release's root (here
  // it ships generation 0, the release generation 1).
  ASSERT_TRUE(guard.verify_release_document(release()));
  EXPECT_FALSE(guard.check_package_authorization(update(release_doc({entry(1)})), pubkey_));
  const json chained = release_doc({entry(2)});
  EXPECT_TRUE(guard.check_package_authorization(update(chained), pubkey_));
  EXPECT_TRUE(guard.verify_downloaded_package(update(chained), kPackageBytes, pubkey_));
  EXPECT_FALSE(guard.check_package_authorization(update(chained, std::string(kPackageUrl) + "x"), pubkey_));

  EXPECT_EQ(gates(*log_),
            (std::vector<std::string>{
                "no update policy has been reported since the page loaded",
                "no valid root proof for this package",
                "the downloaded package does not match its root proof",
                "Local pause",
                "off-grid-paused closes Vorn's update server and no mirror release is authorized",
                "the package ships a different root than the authorized release",
                "the package is not the authorized release",
            }));

  // A poisoned lock refuses every question and logs nothing.
  log_->clear();
  EXPECT_THROW((void)guard.with_state([](UpdateGuardState&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(guard.authorize_update_download());
  EXPECT_FALSE(guard.check_package_authorization(update(chained), pubkey_));
  EXPECT_FALSE(guard.verify_downloaded_package(update(chained), kPackageBytes, pubkey_));
  EXPECT_TRUE(gates(*log_).empty());
}

} // namespace
} // namespace vorn::peerweave
