// The fast PBKDF2-HMAC-SHA-256 against OpenSSL's own: LiveKit's peers derive
// the same frame keys only if every byte agrees.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "key_derivation.h"

namespace vorn::media_bindings::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 29);
  return out;
}

Bytes openssl_pbkdf2(const Bytes& password, const Bytes& salt, int rounds, std::size_t length) {
  Bytes out(length);
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                   salt.data(), static_cast<int>(salt.size()), rounds, EVP_sha256(),
                                   static_cast<int>(length), out.data());
  EXPECT_EQ(ok, 1);
  return out;
}

Bytes ours(const Bytes& password, const Bytes& salt, std::uint32_t rounds, std::size_t length) {
  Bytes out(length);
  EXPECT_TRUE(detail::pbkdf2_sha256_into(password, salt, rounds, out));
  return out;
}

TEST(Pbkdf2Sha256, MatchesOpenSslAcrossPasswordsSaltsRoundsAndLengths) {
  const std::vector<Bytes> passwords = {{}, bytes_of("pw"), pattern(63, 1), pattern(64, 2), pattern(65, 3),
                                        pattern(200, 4)};
  // LiveKit's ratchet salt among them; lengths around the 55/64-byte padding edges.
  const std::vector<Bytes> salts = {{}, bytes_of("LKFrameEncryptionKey"), pattern(51, 5), pattern(52, 6),
                                    pattern(60, 7), pattern(64, 8), pattern(130, 9)};
  const std::uint32_t rounds[] = {1, 2, 4096};
  const std::size_t lengths[] = {16, 32, 64, 100};
  for (const auto& password : passwords) {
    for (const auto& salt : salts) {
      for (const auto count : rounds) {
        for (const auto length : lengths) {
          SCOPED_TRACE(::testing::Message() << "password " << password.size() << " B, salt " << salt.size()
                                          << " B, " << count << " rounds, " << length << " B out");
          EXPECT_EQ(ours(password, salt, count, length),
                    openssl_pbkdf2(password, salt, static_cast<int>(count), length));
        }
      }
    }
  }
  // The round count LiveKit's derivation uses, on its own output lengths and one past a block.
  for (const auto length : lengths) {
    EXPECT_EQ(ours(pattern(32, 10), bytes_of("LKFrameEncryptionKey"), detail::kPbkdf2Rounds, length),
              openssl_pbkdf2(pattern(32, 10), bytes_of("LKFrameEncryptionKey"), detail::kPbkdf2Rounds, length));
  }
  EXPECT_EQ(detail::pbkdf2_sha256(pattern(16, 11), bytes_of("salt"), 16),
            openssl_pbkdf2(pattern(16, 11), bytes_of("salt"), detail::kPbkdf2Rounds, 16));
}

// The published PBKDF2-HMAC-SHA-256 vectors (RFC 7914, section 11).
TEST(Pbkdf2Sha256, PublishedVectors) {
  auto hex = [](const Bytes& data) {
    std::string out;
    for (const auto byte : data) out += "0123456789abcdef"[byte >> 4], out += "0123456789abcdef"[byte & 15];
    return out;
  };
  EXPECT_EQ(hex(ours(bytes_of("passwd"), bytes_of("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(ours(bytes_of("Password"), bytes_of("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2Sha256, RefusesZeroRounds) {
  Bytes out(16);
  EXPECT_FALSE(detail::pbkdf2_sha256_into(bytes_of("pw"), bytes_of("salt"), 0, out));
}

} // namespace
} // namespace vorn::media_bindings::testing
