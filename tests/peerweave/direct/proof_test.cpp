// Endpoint proofs: every field against the link, the sorted signed text, and
// the signature as an independent peer computes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "direct_test_support.h"
#include "peerweave/direct/endpoint_proof.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

nlohmann::json good_proof() {
  return {{"account", std::string(kAccountA)},
          {"device_id", "device-a"},
          {"recipient", std::string(kAccountB)},
          {"recipient_device", "device-b"},
          {"route", "direct"},
          {"fingerprint", std::string(kFingerprintValue)},
          {"protocol", "vorn/peerweave/1"},
          {"version", 1},
          {"challenge", std::string(64, 'c')},
          {"session_id", std::string(64, '5')}};
}

TEST(EndpointProof, SignsWhatAnIndependentPeerRebuilds) {
  auto key = key_from(1);
  auto signature = sign_endpoint_proof(identity_a(), key, kFingerprintValue, good_proof());
  ASSERT_TRUE(signature) << signature.error();
  auto peer = run_oracle({{{"op", "proof"}, {"seed", seed_hex(1)}, {"proof", good_proof()}}})[0];
  EXPECT_EQ(*endpoint_proof_message(identity_a(), kFingerprintValue, good_proof()),
            peer["message"].get<std::string>());
  EXPECT_EQ(*signature, peer["signature"].get<std::string>());
  EXPECT_TRUE(verify_signature_hex(key.public_key(), peer["message"].get<std::string>(), *signature));
}

TEST(EndpointProof, KeyOrderSessionsAndRepeats) {
  auto key = key_from(1);
  auto sorted = nlohmann::json::parse(good_proof().dump());
  std::string reversed_text = "{";
  const auto proof = good_proof();
  std::vector<std::string> keys;
  for (auto it = proof.begin(); it != proof.end(); ++it) keys.push_back(it.key());
  std::reverse(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    reversed_text += (i ? "," : "") + nlohmann::json(keys[i]).dump() + ":" + proof.at(keys[i]).dump();
  }
  reversed_text += "}";
  auto a = sign_endpoint_proof(identity_a(), key, kFingerprintValue, sorted);
  auto b = sign_endpoint_proof(identity_a(), key, kFingerprintValue, nlohmann::json::parse(reversed_text));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *sign_endpoint_proof(identity_a(), key, kFingerprintValue, sorted));
  auto other = good_proof();
  other["session_id"] = std::string(64, '6');
  auto c = sign_endpoint_proof(identity_a(), key, kFingerprintValue, other);
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
}

TEST(EndpointProof, EveryFieldMustAgreeWithTheLink) {
  using Edit = std::function<void(nlohmann::json&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"an eleventh key", [](auto& p) { p["comment"] = "hi"; }},
      {"a missing key", [](auto& p) { p.erase("challenge"); }},
      {"version as text", [](auto& p) { p["version"] = "1"; }},
      {"version 1.5", [](auto& p) { p["version"] = 1.5; }},
      {"version 1.0", [](auto& p) { p["version"] = 1.0; }},
      {"version -1", [](auto& p) { p["version"] = -1; }},
      {"version 2", [](auto& p) { p["version"] = 2; }},
      {"route lan on a direct link", [](auto& p) { p["route"] = "lan"; }},
      {"recipient names the local account", [](auto& p) { p["recipient"] = std::string(kAccountA); }},
      {"another device", [](auto& p) { p["device_id"] = "device-x"; }},
      {"another fingerprint", [](auto& p) { p["fingerprint"] = std::string(64, '0'); }},
      {"another protocol", [](auto& p) { p["protocol"] = "vorn/peerweave/2"; }},
      {"upper-case challenge", [](auto& p) { p["challenge"] = std::string(64, 'C'); }},
      {"63-character challenge", [](auto& p) { p["challenge"] = std::string(63, 'c'); }},
      {"upper-case session", [](auto& p) { p["session_id"] = std::string(64, 'A'); }},
      {"numeric account", [](auto& p) { p["account"] = 1; }},
      {"not an object", [](auto& p) { p = nlohmann::json::array(); }},
  };
  for (const auto& [name, edit] : cases) {
    auto proof = good_proof();
    edit(proof);
    auto result = sign_endpoint_proof(identity_a(), key_from(1), kFingerprintValue, proof);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), kInvalidDirectSignal) << name;
  }
  auto lan = good_proof();
  lan["route"] = "lan";
  EXPECT_TRUE(sign_endpoint_proof(identity_a(Route::lan), key_from(1), kFingerprintValue, lan));
}

} // namespace
} // namespace vorn::peerweave
