// Our signed bytes and verdicts against an independent peer (PyNaCl, and the
// layout written out again in Python), in both directions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "direct_test_support.h"
#include "peerweave/direct/signal_kit.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

// A session id that exercises every escaping rule across both implementations.
const std::string kAwkwardSession = std::string("s\"\\/\x01\x1f\t\n\r\b\f\x7f", 13) + "\xc3\xa9";

struct Side {
  int seed;
  LinkIdentity identity;  // this side's own view
};

std::vector<std::pair<Side, Side>> both_directions(Route route) {
  auto a = identity_a(route);
  auto b = identity_b(route);
  a.session_id = b.session_id = kAwkwardSession;
  return {{{1, a}, {2, b}}, {{2, b}, {1, a}}};
}

const std::vector<Candidate> kCandidates = {
    {"candidate:1 1 udp 2122260223 192.168.1.5 54321 typ host generation 0", "0", 0},
    {"candidate:2 1 udp 1686052607 198.51.100.20 61000 typ srflx raddr 192.168.1.5 rport 54321", "0", 0},
    {"candidate:3 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active", "data_1", 3},
};

TEST(DirectOracle, DescriptionsFromThePeerVerifyAndOursVerifyThere) {
  for (const auto& [sender, receiver] : both_directions(Route::direct)) {
    const std::string sdp = data_channel_sdp(kCandidates[0].sdp);
    auto peer = run_oracle({{{"op", "description"},
                                   {"seed", seed_hex(sender.seed)},
                                   {"identity", oracle_identity(sender.identity)},
                                   {"kind", "offer"},
                                   {"sdp", sdp}}})[0];
    const Description description{sdp, peer["fingerprint"], peer["signature"]};
    EXPECT_EQ(description_signing_bytes(receiver.identity, Direction::verifying, "offer", description.fingerprint,
                                        sdp),
              peer["message"].get<std::string>());
    auto sender_key = bytes32(peer["public"].get<std::string>());
    auto parsed = verify_description(receiver.identity, sender_key, false, description);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->type, media_bindings::SdpType::offer);
    EXPECT_FALSE(verify_description(receiver.identity, sender_key, true, description));

    // The other way: we sign, the peer builds its own text and checks.
    auto ours = sign_description(sender.identity, key_from(sender.seed), true, sdp);
    ASSERT_TRUE(ours);
    auto expected = run_oracle({{{"op", "description"},
                                       {"seed", seed_hex(sender.seed)},
                                       {"identity", oracle_identity(sender.identity)},
                                       {"kind", "answer"},
                                       {"sdp", sdp}}})[0];
    EXPECT_EQ(ours->signature, expected["signature"].get<std::string>());
    EXPECT_EQ(ours->fingerprint, expected["fingerprint"].get<std::string>());
    auto verdict = run_oracle({{{"op", "verify"},
                                      {"public", expected["public"]},
                                      {"message", expected["message"]},
                                      {"signature", ours->signature}}})[0];
    EXPECT_TRUE(verdict["ok"].get<bool>());
  }
}

TEST(DirectOracle, CandidateBatchesAndSingleCandidates) {
  for (const auto& [sender, receiver] : both_directions(Route::direct)) {
    nlohmann::json candidates = nlohmann::json::array();
    for (const auto& c : kCandidates) candidates.push_back(candidate_json(c));
    auto answers = run_oracle({{{"op", "batch"},
                                      {"seed", seed_hex(sender.seed)},
                                      {"identity", oracle_identity(sender.identity)},
                                      {"candidates", candidates}},
                                     {{"op", "candidate"},
                                      {"seed", seed_hex(sender.seed)},
                                      {"identity", oracle_identity(sender.identity)},
                                      {"first", "private-call-marker"},
                                      {"second", ""},
                                      {"candidate", candidate_json(kCandidates[2])}}});
    auto sender_key = bytes32(answers[0]["public"].get<std::string>());
    const CandidateBatch batch{kCandidates, answers[0]["signature"]};
    EXPECT_EQ(*candidate_batch_signing_bytes(receiver.identity, Direction::verifying, kCandidates),
              answers[0]["message"].get<std::string>());
    auto built = verify_candidate_batch(receiver.identity, sender_key, batch);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->size(), kCandidates.size());
    EXPECT_EQ((*built)[2].sdp_mid, "data_1");
    EXPECT_EQ((*built)[2].sdp_mline_index, 3);

    auto ours = sign_candidate_batch(sender.identity, key_from(sender.seed), kCandidates);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->signature, answers[0]["signature"].get<std::string>());

    auto single = candidate_signing_bytes(receiver.identity, Direction::verifying, "private-call-marker", "",
                                                kCandidates[2]);
    EXPECT_EQ(single, answers[1]["message"].get<std::string>());
    EXPECT_TRUE(verify_signature_hex(sender_key, single, answers[1]["signature"].get<std::string>()));
    EXPECT_EQ(candidate_signing_bytes(sender.identity, Direction::signing, "private-call-marker", "",
                                      kCandidates[2]),
              single);
  }
}

TEST(DirectOracle, KitRefusalsAreInvalidSignals) {
  // Signed and well formed, but no SDP the kit accepts.
  const std::string sdp = "v=0\na=fingerprint:sha-256 " + std::string(kFingerprintHex) + "\n";
  auto description = sign_description(identity_a(), key_from(1), false, sdp);
  ASSERT_TRUE(description);
  auto parsed = verify_description(identity_b(), key_from(1).public_key(), false, *description);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), kInvalidDirectSignal);
  auto candidate = validate_ice_candidate({"candidate:not a candidate at all", "0", 0});
  ASSERT_FALSE(candidate);
  EXPECT_EQ(candidate.error(), kInvalidDirectSignal);
  EXPECT_TRUE(validate_ice_candidate(kCandidates[0]));
}

} // namespace
} // namespace vorn::peerweave
