#include "peerweave/calls/private_signals/private_signals.h"
#include "peerweave/calls/private_signals/private_signals_kit.h"

#include <sodium.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <vorn/core/hex.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

const std::string kInvalid(kInvalidDirectSignal);

// A loopback-only audio description as the kit writes one for a private call.
std::string private_sdp(std::string bundle = "a=group:BUNDLE 0", std::string extra = "") {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n" +
         bundle + "\r\n" +
         "a=msid-semantic: WMS\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xq2v\r\n"
         "a=ice-pwd:f3rTq1Cm9ZxY7b8LkW0aPn5s\r\n"
         "a=fingerprint:sha-256 "
         "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n" +
         extra;
}

// Two sections, mids "0" and "1".
std::string two_section_sdp(const std::string& bundle) {
  std::string sdp = private_sdp(bundle);
  sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n";
  return sdp;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PrivateSdp, Table) {
  struct Case {
    std::string name;
    std::string sdp;
    bool fit;
  };
  const std::vector<Case> cases{
      {"as the kit writes it", private_sdp(), true},
      {"two sections in order", two_section_sdp("a=group:BUNDLE 0 1"), true},
      {"several spaces and a tab between mids", two_section_sdp("a=group:BUNDLE 0  \t1"), true},
      {"mids out of order", two_section_sdp("a=group:BUNDLE 1 0"), false},
      {"one mid too many", private_sdp("a=group:BUNDLE 0 1"), false},
      {"one mid too few", two_section_sdp("a=group:BUNDLE 0"), false},
      {"no BUNDLE line", private_sdp("a=group:LS 0"), false},
      {"two BUNDLE lines, both right", private_sdp("a=group:BUNDLE 0\r\na=group:BUNDLE 0"), false},
      {"another group semantic beside it", private_sdp("a=group:BUNDLE 0\r\na=group:LS 0"), true},
      {"a mid ending in a space", replaced(private_sdp(), "a=mid:0\r\n", "a=mid:0 \r\n"), false},
      {"an m= line without a mid", private_sdp("a=group:BUNDLE 0", "m=application 9 UDP/DTLS/SCTP x\r\n"), false},
      {"origin on ::1", replaced(private_sdp(), "IN IP4 127.0.0.1", "IN IP6 ::1"), true},
      {"connection on ::", replaced(private_sdp(), "c=IN IP4 0.0.0.0", "c=IN IP6 ::"), true},
      {"connection on 127.0.0.1", replaced(private_sdp(), "c=IN IP4 0.0.0.0", "c=IN IP4 127.0.0.1"), true},
      {"connection on a LAN address", replaced(private_sdp(), "c=IN IP4 0.0.0.0", "c=IN IP4 192.168.1.20"), false},
      {"origin on a LAN address", replaced(private_sdp(), "IN IP4 127.0.0.1", "IN IP4 10.0.0.7"), false},
      {"rtcp with IN ending ::2", replaced(private_sdp(), "a=rtcp:9 IN IP4 0.0.0.0", "a=rtcp:9 IN IP6 ::2"), false},
      {"rtcp without IN is not looked at", replaced(private_sdp(), "a=rtcp:9 IN IP4 0.0.0.0", "a=rtcp:9 10.0.0.7"),
       true},
      {"a candidate line", private_sdp("a=group:BUNDLE 0", "a=candidate:1 1 tcp 1 127.0.0.1 9 typ host\r\n"), false},
      {"end-of-candidates", private_sdp("a=group:BUNDLE 0", "a=end-of-candidates\r\n"), false},
      {"end-of-candidates and a space", private_sdp("a=group:BUNDLE 0", "a=end-of-candidates \r\n"), true},
      {"remote-candidates", private_sdp("a=group:BUNDLE 0", "a=remote-candidates:1 127.0.0.1 9\r\n"), false},
      {"source-filter", private_sdp("a=group:BUNDLE 0", "a=source-filter: incl IN IP4 * 127.0.0.1\r\n"), false},
      {"line feeds only", replaced(private_sdp(), "\r\n", "\n"), true},
      {"no mid at all", "v=0\r\na=group:BUNDLE \r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_private_sdp(c.sdp), c.fit) << c.name;
}

class PrivateSignals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // This device, as it signs; the peer sees the same identity mirrored.
  LinkIdentity own{"0f8fad5b-d9cb-469f-a165-70867728950e", "dev-a", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                   "dev-b", std::string(64, 'c'), Route::direct};
  LinkIdentity mirrored{own.peer_account, own.peer_device, own.local_account, own.local_device, own.session_id,
                        Route::direct};
  std::array<std::uint8_t, 32> seed = [] {
    std::array<std::uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    return s;
  }();
  SigningKey key = SigningKey::from_seed(seed).value();

  static Candidate marker() { return {"candidate:1 1 tcp 2105524479 127.0.0.1 9 typ host tcptype passive", "0", 0}; }
};

TEST_F(PrivateSignals, MarkerRoundTripAndRefusals) {
  auto batch = sign_private_call_marker(own, key, marker());
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->candidates.size(), 1u);
  EXPECT_EQ(batch->signature.size(), 128u);
  auto back = verify_private_call_marker(mirrored, key.public_key(), *batch);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, marker());

  // Upper-case hex is accepted on receipt.
  auto upper = *batch;
  for (auto& c : upper.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_private_call_marker(mirrored, key.public_key(), upper).has_value());

  auto none = *batch;
  none.candidates.clear();
  auto two = *batch;
  two.candidates.push_back(marker());
  auto index8 = *batch;
  index8.candidates[0].sdpMLineIndex = 8;
  auto mid33 = *batch;
  mid33.candidates[0].sdpMid = std::string(33, 'm');
  auto other_kind = *batch;  // an ordinary one-candidate direct batch's signature
  other_kind.signature = sign_candidate_batch(own, key, other_kind.candidates)->signature;
  auto unmirrored = *batch;
  for (const auto& [name, received, identity] :
       std::vector<std::tuple<std::string, CandidateBatch, LinkIdentity>>{{"zero candidates", none, mirrored},
                                                                          {"two candidates", two, mirrored},
                                                                          {"index 8", index8, mirrored},
                                                                          {"33-byte mid", mid33, mirrored},
                                                                          {"direct batch kind", other_kind, mirrored},
                                                                          {"own side", unmirrored, own}}) {
    auto refused = verify_private_call_marker(identity, key.public_key(), received);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), kInvalid) << name;
  }
  auto bad_index = marker();
  bad_index.sdpMLineIndex = 8;
  EXPECT_EQ(sign_private_call_marker(own, key, bad_index).error(), kInvalid);
}

TEST_F(PrivateSignals, DescriptionsVerifyOnlyAsTheirKindAndWithTheirFingerprint) {
  const auto sdp = private_sdp();
  auto offer = sign_private_description(own, key, PrivateDescriptionKind::offer, sdp);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->sdp, sdp);  // signed verbatim
  EXPECT_EQ(offer->fingerprint, *sdp_fingerprint(sdp));

  auto parsed = verify_private_description(mirrored, key.public_key(), PrivateDescriptionKind::offer, *offer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->type, media_bindings::SdpType::offer);

  auto as_answer = verify_private_description(mirrored, key.public_key(), PrivateDescriptionKind::answer, *offer);
  EXPECT_EQ(as_answer.error(), kInvalid);

  auto upper = *offer;
  for (auto& c : upper.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_private_description(mirrored, key.public_key(), PrivateDescriptionKind::offer, upper).error(),
            kInvalid);

  // An ordinary direct offer's signature never passes for a private one.
  auto direct = sign_description(own, key, false, sdp);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(check_private_description(mirrored, key.public_key(), PrivateDescriptionKind::offer, *direct).error(),
            kInvalid);

  // Not private: refused before signing.
  EXPECT_EQ(sign_private_description(own, key, PrivateDescriptionKind::answer,
                                     replaced(sdp, "c=IN IP4 0.0.0.0", "c=IN IP4 192.168.1.20"))
                .error(),
            kInvalid);
}

// The signing bytes and signatures against PyNaCl: it verifies ours and we
// verify its, over the bytes we build.
TEST_F(PrivateSignals, SignaturesAgreeWithPyNaCl) {
  const auto marker_bytes = candidate_signing_bytes(own, Direction::signing, kPrivateCallMarkerKind, "", marker());
  const auto batch = sign_private_call_marker(own, key, marker()).value();
  const auto sdp = private_sdp();
  const auto offer = sign_private_description(own, key, PrivateDescriptionKind::answer, sdp).value();
  const auto offer_bytes =
      description_signing_bytes(own, Direction::signing, kPrivateCallAnswerKind, offer.fingerprint, sdp);

  vorn::testing::TempDir dir;
  const auto script = dir.path() / "pynacl_oracle.py";
  {
    std::FILE* out = std::fopen(script.c_str(), "w");
    std::fputs(R"(import json, sys
from nacl.signing import SigningKey, VerifyKey
req = json.load(sys.stdin)
seed = bytes.fromhex(req["seed"])
out = []
for item in req["items"]:
    message = bytes.fromhex(item["message"])
    VerifyKey(SigningKey(seed).verify_key.encode()).verify(message, bytes.fromhex(item["signature"]))
    out.append(SigningKey(seed).sign(message).signature.hex())
print(json.dumps(out))
)",
               out);
    std::fclose(out);
  }
  const auto hex = [](std::string_view text) { return core::to_lower_hex(text); };
  nlohmann::json request{{"seed", core::to_lower_hex(seed)},
                         {"items",
                          {{{"message", hex(marker_bytes)}, {"signature", batch.signature}},
                           {{"message", hex(offer_bytes)}, {"signature", offer.signature}}}}};
  const auto input = dir.path() / "request.json";
  {
    std::FILE* out = std::fopen(input.c_str(), "w");
    std::fputs(request.dump().c_str(), out);
    std::fclose(out);
  }
  const auto answer =
      testing::shell_output("/usr/bin/python3 " + script.string() + " < " + input.string());
  const auto signatures = nlohmann::json::parse(answer);
  ASSERT_EQ(signatures.size(), 2u) << answer;
  // Ed25519 is deterministic: PyNaCl's signatures are ours.
  EXPECT_EQ(signatures[0].get<std::string>(), batch.signature);
  EXPECT_EQ(signatures[1].get<std::string>(), offer.signature);
  CandidateBatch theirs{{marker()}, signatures[0].get<std::string>()};
  EXPECT_TRUE(verify_private_call_marker(mirrored, key.public_key(), theirs).has_value());
}

} // namespace
} // namespace vorn::peerweave
