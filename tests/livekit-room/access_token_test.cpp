#include "vorn/livekit_room/access_token.h"

#include <openssl/hmac.h>

#include <array>

#include <gtest/gtest.h>

namespace vorn::livekit_room {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

AccessClaims claims_for(const std::string& identity) {
  AccessClaims claims;
  claims.api_key = "key";
  claims.identity = identity;
  claims.name = "Ada";
  claims.metadata = R"({"role":"host"})";
  claims.not_before = kNow - 10;
  claims.expires = kNow + 600;
  claims.video.room_join = true;
  claims.video.room = "lobby";
  claims.video.can_publish_sources = {"microphone"};
  return claims;
}

std::string b64url(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : text) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

TEST(AccessToken, RoundTripKeepsIdentityAndGrants) {
  const auto token = make_access_token(claims_for("ada"), "secret");
  auto claims = verify_access_token(token, "key", "secret", kNow);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->identity, "ada");
  EXPECT_EQ(claims->name, "Ada");
  EXPECT_EQ(claims->metadata, R"({"role":"host"})");
  EXPECT_TRUE(claims->video.room_join);
  EXPECT_EQ(claims->video.room, "lobby");
  EXPECT_EQ(claims->video.can_publish_sources, std::vector<std::string>{"microphone"});
}

TEST(AccessToken, RefusesForgedExpiredAndEarlyTokens) {
  const auto good = make_access_token(claims_for("ada"), "secret");
  const auto payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  auto expired = claims_for("ada");
  expired.expires = kNow - 1;
  auto early = claims_for("ada");
  early.not_before = kNow + 60;
  auto tampered = good;
  tampered[good.find('.') + 3] = tampered[good.find('.') + 3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string token;
    std::string api_key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wrong secret", make_access_token(claims_for("ada"), "other"), "key", "signature is invalid"},
      {"expired", make_access_token(expired, "secret"), "key", "token has expired"},
      {"not yet valid", make_access_token(early, "secret"), "key", "not valid yet"},
      {"unknown key", good, "other-key", "unknown API key"},
      {"tampered payload", tampered, "key", "invalid token"},
      {"alg none", b64url(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", "key", "unsupported signing algorithm"},
      {"HS512 header", b64url(R"({"alg":"HS512","typ":"JWT"})") + "." + payload + "." + good.substr(good.rfind('.') + 1),
       "key", "unsupported signing algorithm"},
      {"two parts", "abc.def", "key", "malformed"},
      {"empty signature", good.substr(0, good.rfind('.') + 1), "key", "signature is invalid"},
  };
  for (const auto& c : cases) {
    auto claims = verify_access_token(c.token, c.api_key, "secret", kNow);
    ASSERT_FALSE(claims) << c.what;
    EXPECT_NE(claims.error().find(c.reason), std::string::npos) << c.what << ": " << claims.error();
  }
}

// A token over `payload` as written, signed with "secret".
std::string signed_payload(const std::string& payload) {
  const std::string input = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data(),
       &length);
  return input + "." + b64url(std::string(reinterpret_cast<const char*>(digest.data()), length));
}

// Times as JSON writes them: fractions, and numbers past what 64 bits count,
// which stand at the far end rather than wrap.
TEST(AccessToken, ReadsTimesOfAnySizeAsTheirNearestWholeSecond) {
  struct Case {
    const char* exp;
    const char* nbf;
    const char* refused;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"1.9e51", "0", nullptr},
      {"18446744073709551615", "0", nullptr},
      {"1800000600.75", "1799999990.5", nullptr},
      {"1800000000.5", "0", "token has expired"},
      {"-1e300", "0", "token has expired"},
      {"1800000600", "1e300", "not valid yet"},
      {"1800000600", "-1.9e51", nullptr},
  };
  for (const auto& c : cases) {
    const std::string payload = std::string(R"({"iss":"key","sub":"ada","exp":)") + c.exp + R"(,"nbf":)" + c.nbf + "}";
    auto claims = verify_access_token(signed_payload(payload), "key", "secret", kNow);
    if (c.refused == nullptr) {
      EXPECT_TRUE(claims) << payload << ": " << claims.error();
    } else {
      ASSERT_FALSE(claims) << payload;
      EXPECT_NE(claims.error().find(c.refused), std::string::npos) << payload << ": " << claims.error();
    }
  }
}

} // namespace
} // namespace vorn::livekit_room
