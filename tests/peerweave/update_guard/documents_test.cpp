// Signed documents, key sets, key activation, the mirror rule and the beacon
// root, checked against documents signed by an outside signer.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "guard_test_support.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/documents.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;
constexpr const char* kBeacon = "vorn-peerweave-beacon-v1";

TEST(CanonicalJson, MatchesPythonsSortedCompactDumps) {
  const std::vector<std::string> inputs = {
      R"({"b":1.0,"a":[1e16,1e15,1e-5,0.0001,-0.0,1.5e300,5e-324,0.1,123456789012345678,-7]})",
      R"({"z":{"y":[],"x":{}},"é":"\u0001\u001f\u007f/\"\\\b\t\n\f\r","a":null,"t":true,"f":false})",
      R"([18446744073709551615,-9223372036854775808,9007199254740993,2.5,100.0,1e21,1.7976931348623157e308])",
      R"({"𝄞":"astral 𝄞","\u00e9":1,"e\u0301":2,"Z":3,"a":4})",
      R"([0.30000000000000004,1e-7,12345.678,9999999999999998.0,1234567890123456.7])",
  };
  json request = {{"canonical", inputs}};
  const auto answer = run_signer(request).at("canonical");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto text = canonical_json(json::parse(inputs[i]));
    EXPECT_EQ(text, answer[i].at("text").get<std::string>()) << inputs[i];
    EXPECT_EQ(sha256_hex(text), answer[i].at("sha256").get<std::string>());
  }
}

TEST(CanonicalJson, FloatLayoutThresholds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0", "1.0"},       {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"},  {"0.0001", "0.0001"},
      {"0.00001", "1e-05"}, {"-0.0", "-0.0"},               {"1e100", "1e+100"}, {"1.25e-10", "1.25e-10"},
      {"1", "1"},           {"-1", "-1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_json(json::parse(in)), out) << in;
}

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = doc(R"({"version":1,"role":"dark","issued_at":5,"seq":3,"note":"n"})");
    std::vector<json> items = {
        sign_request(base_, kBeacon, two_of(0)),
        sign_request(base_, kBeacon, {{0, "threshold0"}, {0, "threshold1"}, {0, "threshold2"}}),
        sign_request(base_, kBeacon, {{0, "threshold0"}}),
        sign_request(base_, kBeacon,
                     {{0, "threshold0"}, {0, "threshold1"}, {0, "threshold2"}, {0, "maintenance"}}),
        sign_request(base_, kBeacon, {{0, "threshold0"}, {0, "threshold0"}}),
        sign_request(base_, kBeacon, {{0, "maintenance"}, {0, "threshold0"}}),
        sign_request(base_, kBeacon, {{0, "carrier"}, {0, "threshold1"}}),
        sign_request(base_, "vorn-peerweave-release-v1", two_of(0)),
    };
    signed_ = sign_all(items);
  }
  static const json& signed_doc(std::size_t i) { return signed_.at(i).at("doc"); }
  static inline json base_;
  static inline std::vector<json> signed_;
};

TEST_F(SignatureTest, ThresholdRuleTable) {
  const Keys keys = keys_of(0);
  struct Case {
    const char* name;
    std::size_t index;
    bool accepted;
  };
  const Case cases[] = {{"two threshold keys", 0, true},    {"all three", 1, true},
                        {"one entry", 2, false},            {"four entries", 3, false},
                        {"a key twice", 4, false},          {"maintenance signer", 5, false},
                        {"carrier signer", 6, false},       {"another label", 7, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(verify_document_signatures(signed_doc(c.index), keys, kBeacon), c.accepted) << c.name;
  }
  EXPECT_TRUE(verify_document_signatures(signed_doc(7), keys, "vorn-peerweave-release-v1"));
  // The carrier may sign nothing even when the key set names it.
  EXPECT_FALSE(verify_document_signatures(signed_doc(6), keys_of(0, true), kBeacon));
}

TEST_F(SignatureTest, EntryFormAndTextForms) {
  const Keys keys = keys_of(0);
  json third_member = signed_doc(0);
  third_member["sigs"][1]["comment"] = "x";
  EXPECT_FALSE(verify_document_signatures(third_member, keys, kBeacon));

  json upper_key = signed_doc(0);
  auto key = upper_key["sigs"][0]["key"].get<std::string>();
  for (auto& c : key) c = static_cast<char>(std::toupper(c));
  upper_key["sigs"][0]["key"] = key;
  EXPECT_FALSE(verify_document_signatures(upper_key, keys, kBeacon));

  json upper_sig = signed_doc(0);
  auto sig = upper_sig["sigs"][0]["signature"].get<std::string>();
  for (auto& c : sig) c = static_cast<char>(std::toupper(c));
  upper_sig["sigs"][0]["signature"] = sig;
  EXPECT_TRUE(verify_document_signatures(upper_sig, keys, kBeacon));

  // Member order and whitespace never matter; the written form of a number does.
  const std::string sigs = signed_doc(0).at("sigs").dump();
  EXPECT_TRUE(verify_document_signatures(
      json::parse(R"({ "seq" : 3, "note":"n", "issued_at":5, "role":"dark", "version":1, "sigs":)" + sigs + "}"), keys,
      kBeacon));
  EXPECT_FALSE(verify_document_signatures(
      json::parse(R"({"seq":3.0,"note":"n","issued_at":5,"role":"dark","version":1,"sigs":)" + sigs + "}"), keys,
      kBeacon));

  // Removing one of three entries leaves the other two valid.
  json two_left = signed_doc(1);
  two_left["sigs"].erase(2);
  EXPECT_TRUE(verify_document_signatures(two_left, keys, kBeacon));
  EXPECT_FALSE(verify_document_signatures(json::array(), keys, kBeacon));
}

TEST(KeyRoleDocument, ShapeTable) {
  const std::string astral_513(513 * 4, '\0');
  std::string astral;
  for (int i = 0; i < 513; ++i) astral += "\xF0\x9D\x84\x9E";
  json mirrors65 = json::array();
  for (int i = 0; i < 65; ++i) mirrors65.push_back("https://m" + std::to_string(i) + ".example/");
  struct Case {
    const char* name;
    json document;
    const char* role;
    bool accepted;
  };
  auto with = [](json d, const char* name, json value) {
    d[name] = std::move(value);
    return d;
  };
  const json dark = role_document("dark", 0);
  const Case cases[] = {
      {"plain dark", dark, "dark", true},
      {"version 1.0", with(dark, "version", json::parse("1.0")), "dark", false},
      {"issued_at 2^53", with(dark, "issued_at", 9007199254740992ULL), "dark", false},
      {"issued_at 2^53-1", with(dark, "issued_at", 9007199254740991ULL), "dark", true},
      {"note of 1024 ASCII", with(dark, "note", std::string(1024, 'a')), "dark", true},
      {"note of 513 astral", with(dark, "note", astral), "dark", false},
      {"65 mirrors", with(dark, "mirrors", mirrors65), "dark", false},
      {"empty relay", with(dark, "relays", json::array({""})), "dark", false},
      {"extra member", with(dark, "extra", 1), "dark", false},
      {"wrong role", dark, "resume", false},
      {"negative seq", with(dark, "seq", -1), "dark", false},
      {"keys needs generation", role_document("keys", 0), "keys", false},
      {"not an object", json::array(), "dark", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_key_role_document(c.document, c.role), c.accepted) << c.name;
}

TEST(KeySet, ValidationTable) {
  const std::string identity = "01" + std::string(62, '0');
  const std::string minus_one = "ec" + std::string(60, 'f') + "7f";
  auto with_threshold = [](std::size_t i, std::string key) {
    Keys keys = keys_of(0);
    keys.threshold[i] = std::move(key);
    return keys;
  };
  Keys repeated = keys_of(0);
  repeated.threshold[1] = repeated.maintenance;
  Keys upper_carrier = keys_of(0, true);
  for (auto& c : *upper_carrier.carrier) c = static_cast<char>(std::toupper(c));
  std::string upper_key = keys_of(0).threshold[2];
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(validate_key_set(keys_of(0)));
  EXPECT_TRUE(validate_key_set(keys_of(0, true)));
  EXPECT_FALSE(validate_key_set(repeated));
  EXPECT_FALSE(validate_key_set(upper_carrier));
  EXPECT_FALSE(validate_key_set(with_threshold(0, identity)));
  EXPECT_FALSE(validate_key_set(with_threshold(1, minus_one)));
  EXPECT_FALSE(validate_key_set(with_threshold(2, upper_key)));
  EXPECT_FALSE(validate_key_set(with_threshold(2, std::string(63, 'a'))));
}

TEST(KeySet, ReadersTakeBothFormsAndRefuseOthers) {
  const json object = keys_json(keys_of(0, true));
  ASSERT_TRUE(read_keys(object));
  EXPECT_EQ(read_keys(object).value(), keys_of(0, true));
  const json array = {object["maintenance"], object["threshold"]};
  ASSERT_TRUE(read_keys(array));
  EXPECT_FALSE(read_keys(array).value().carrier);
  json null_carrier = keys_json(keys_of(0));
  null_carrier["carrier"] = nullptr;
  EXPECT_TRUE(read_keys(null_carrier));
  json extra = object;
  extra["x"] = 1;
  EXPECT_FALSE(read_keys(extra));
  json two = object;
  two["threshold"].erase(0);
  EXPECT_FALSE(read_keys(two));
  EXPECT_FALSE(read_keys(json::array({object["maintenance"], object["threshold"], object["carrier"], "x"})));
  EXPECT_FALSE(read_root_text(R"({"generation":0,"generation":0,"keys":)" + object.dump() + "}"));
  EXPECT_TRUE(read_root_text(root_text(0)));
}

TEST(BeaconRoot, DefaultIsNull) {
  EXPECT_FALSE(read_beacon_root_strict("null\n"));
  auto optional = read_beacon_root_optional("null\n");
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional.value());
  auto root = read_beacon_root_optional(root_text(0) + "\n");
  ASSERT_TRUE(root && root.value());
  EXPECT_EQ(*root.value(), root_of(0));
  EXPECT_FALSE(read_beacon_root_optional("{}"));
  EXPECT_EQ(authorization_unavailable().size(), 42u);
}

TEST(BeaconDigest, CoversTheSigningInput) {
  const json a = doc(R"({"version":1,"role":"dark","issued_at":1,"seq":2,"sigs":[1]})");
  const json b = doc(R"({"seq":2,"issued_at":1,"role":"dark","version":1})");
  EXPECT_EQ(beacon_digest(a), beacon_digest(b));
  const auto answer = sign_all({sign_request(b, kBeacon, {}), sign_request(json::array({1, 2}), kBeacon, {}),
                                sign_request("text", kBeacon, {})});
  EXPECT_EQ(beacon_digest(b), answer[0].at("digest").get<std::string>());
  EXPECT_EQ(beacon_digest(json::array({1, 2})), answer[1].at("digest").get<std::string>());
  EXPECT_EQ(beacon_digest("text"), answer[2].at("digest").get<std::string>());
}

TEST(ActivateNextKeys, OneGenerationConfirmedByBothSets) {
  const json link = chain_link(1);
  auto next = activate_next_keys(root_of(0), link["keys"], link["activate"]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value(), root_of(1));

  EXPECT_FALSE(activate_next_keys(Root{std::numeric_limits<std::uint64_t>::max(), keys_of(0)}, link["keys"],
                                  link["activate"]));
  // Skipping a generation.
  const json skip = chain_link(2);
  EXPECT_FALSE(activate_next_keys(root_of(0), skip["keys"], skip["activate"]));
  // Activate signed by the old set only; keys signed by the new set only.
  json old_activate = link["activate"];
  old_activate.erase("sigs");
  old_activate = sign(old_activate, kBeacon, two_of(0));
  EXPECT_FALSE(activate_next_keys(root_of(0), link["keys"], old_activate));
  json new_keys = link["keys"];
  new_keys.erase("sigs");
  new_keys = sign(new_keys, kBeacon, two_of(1));
  EXPECT_FALSE(activate_next_keys(root_of(0), new_keys, link["activate"]));
  // Upper-case authorizes.
  json upper = link["activate"];
  upper.erase("sigs");
  auto digest = upper["authorizes"].get<std::string>();
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  upper["authorizes"] = digest;
  EXPECT_FALSE(activate_next_keys(root_of(0), link["keys"], sign(upper, kBeacon, two_of(1))));
}

// Keys documents whose `keys` member is altered, each with a matching activate document.
TEST(ActivateNextKeys, ProposedKeySetRules) {
  struct Case {
    const char* name;
    json keys;
    bool accepted;
  };
  json base = keys_json(keys_of(1));
  json number_carrier = base;
  number_carrier["carrier"] = 5;
  json null_carrier = base;
  null_carrier["carrier"] = nullptr;
  json extra = base;
  extra["extra"] = "x";
  json two = base;
  two["threshold"].erase(0);
  json four = base;
  four["threshold"].push_back(public_hex(1, "stranger"));
  json with_carrier = keys_json(keys_of(1, true));
  const Case cases[] = {{"absent carrier", base, true},     {"carrier as number", number_carrier, false},
                        {"carrier as null", null_carrier, false}, {"extra member", extra, false},
                        {"two threshold keys", two, false},  {"four threshold keys", four, false},
                        {"carrier text", with_carrier, true}};
  std::vector<json> keys_items;
  for (const auto& c : cases) {
    json d = keys_document(1);
    d["keys"] = c.keys;
    keys_items.push_back(sign_request(d, kBeacon, two_of(0)));
  }
  const auto signed_keys = sign_all(keys_items);
  std::vector<json> activate_items;
  for (const auto& k : signed_keys) {
    json a = doc(R"({"version":1,"role":"activate","issued_at":1000,"generation":1})");
    a["authorizes"] = beacon_digest(k.at("doc")).value();
    activate_items.push_back(sign_request(a, kBeacon, two_of(1)));
  }
  const auto signed_activates = sign_all(activate_items);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto next = activate_next_keys(root_of(0), signed_keys[i].at("doc"), signed_activates[i].at("doc"));
    EXPECT_EQ(static_cast<bool>(next), cases[i].accepted) << cases[i].name;
  }
}

TEST(MirrorUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://mirror.example/releases/latest.json", true},
      {"http://mirror.example/latest.json", false},
      {"https://user@mirror.example/", false},
      {"https://user:pw@mirror.example/", false},
      {"https://mirror.example/latest.json#top", false},
      {"https://mirror.example:8443/a/b?c=d", true},
      {"HTTPS://Mirror.Example/x", true},
      {"https://vorn.chat/x", false},
      {"https://releases.vorn.chat/x", false},
      {"https://notvorn.chat/x", true},
      {"https://a.b.vorn.app/x", false},
      {"not a url", false},
      // Refused by the URL reader before any host is compared: a host
      // outside ASCII, an ideographic full stop in place of a dot, even
      // where the name would be allowed.
      {"https://vorn\u3002chat/x", false},
      {"https://notvorn\u3002chat/x", false},
      // The same hosts as the resolver sees them: a root-terminated name,
      // capitals, an encoded dot.
      {"https://vorn.chat./x", false},
      {"https://releases.vorn.app./x", false},
      {"https://vorn.chat../x", false},
      {"https://VORN.CHAT/x", false},
      {"https://vorn%2Echat/x", false},
      {"https://notvorn.chat./x", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(mirror_url_allowed(url), allowed) << url;
}

TEST(TrustedNow, CarriesForwardAndSaturates) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(trusted_now(1234, std::nullopt, t0), 1234u);
  EXPECT_EQ(trusted_now(1000, t0, t0 + std::chrono::microseconds(2500500)), 3500u);
  EXPECT_EQ(trusted_now(std::numeric_limits<std::uint64_t>::max() - 1, t0, t0 + std::chrono::seconds(5)),
            std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace vorn::peerweave
