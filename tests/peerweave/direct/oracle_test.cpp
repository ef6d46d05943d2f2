// Our signed bytes and verdicts against an independent peer (PyNaCl, and the
// layout written out again in Python), in both directions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/media_bindings/sdp.h>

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

// The kit's verdict on a candidate is read from its candidate parse alone;
// it must be the verdict of the kit building the candidate whole.
TEST(DirectOracle, KitCandidateVerdictIsTheKitsOwnConstruction) {
  const std::vector<std::string> texts = {
      "candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host",
      "candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host generation 0 ufrag abcd network-id 1",
      "candidate:2 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active",
      "candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.5 rport 5000",
      "candidate:4 1 udp 41885439 198.51.100.7 3478 typ relay raddr 0.0.0.0 rport 0",
      "candidate:5 1 udp 2122260223 host.local 5000 typ host",
      "candidate:6 1 udp 2122260223 fe80::1 5000 typ host",
      "candidate:7 1 udp 2122260223 10.0.0.5 5000 typ",
      "candidate:8 1 udp 2122260223 10.0.0.5 5000 type host",
      "candidate:9 1 udp 2122260223 10.0.0.5 70000 typ host",
      "candidate:10 1 sctp 2122260223 10.0.0.5 5000 typ host",
      "candidate:11 x udp 2122260223 10.0.0.5 5000 typ host",
      "candidate:12 1 udp 2122260223 10.0.0.5 5000 typ nothing",
      "candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host generation",
      "candidate:not a candidate at all",
  };
  std::vector<Candidate> accepted;
  std::string refused;  // one the route admits and only the kit refuses
  for (const auto& text : texts) {
    const Candidate candidate{text, "0", 0};
    const bool kit = media_bindings::parse_ice_candidate({"0", 0, text}).has_value();
    EXPECT_EQ(validate_ice_candidate(candidate).has_value(), kit) << text;
    if (kit) accepted.push_back(candidate);
    if (!kit && refused.empty() && candidate_allowed_for_route(text, Route::direct)) refused = text;
  }
  ASSERT_GE(accepted.size(), 5u);
  ASSERT_FALSE(refused.empty());
  // A batch is refused at the one candidate the kit refuses, wherever it stands.
  const auto key = key_from(1);
  for (std::size_t at = 0; at <= accepted.size(); ++at) {
    auto candidates = accepted;
    if (at < accepted.size()) candidates[at].sdp = refused;
    auto batch = sign_candidate_batch(identity_a(), key, candidates);
    ASSERT_TRUE(batch);
    auto built = verify_candidate_batch(identity_b(), key.public_key(), *batch);
    ASSERT_EQ(built.has_value(), at == accepted.size()) << at;
    if (!built) {
      EXPECT_EQ(built.error(), kInvalidDirectSignal);
    }
  }
}

} // namespace
} // namespace vorn::peerweave
