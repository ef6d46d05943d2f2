#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "peerweave/tor/device_record.h"
#include "peerweave/tor/onion_address.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

SecretSeed seed_of(std::uint8_t first) {
  SecretSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 7 * i);
  return seed;
}

// openssl's own HKDF, as its command line prints it ("AA:BB:..."), in
// lowercase hexadecimal without colons.
std::string openssl_hkdf(const SecretSeed& seed, std::uint32_t index) {
  const std::string info =
      to_lower_hex({reinterpret_cast<const std::uint8_t*>(kOnionOverflowLabel.data()),
                    kOnionOverflowLabel.size()}) +
      to_lower_hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(index & 0xff)});
  std::string output = testing::shell_output(
      "openssl kdf -keylen 32 -kdfopt digest:SHA2-256 -kdfopt hexkey:" + to_lower_hex(seed) +
      " -kdfopt hexinfo:" + info + " HKDF");
  std::string hex;
  for (const char c : output) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

TEST(OnionOverflowKey, IndexZeroIsTheSeedAndOthersMatchOpensslHkdf) {
  const SecretSeed seed = seed_of(3);
  EXPECT_EQ(onion_overflow_key(seed, 0), seed);
  // 256 keeps only its low byte in the info, yet is not identity 0.
  for (const std::uint32_t index : {1u, 2u, 7u, 255u, 256u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(to_lower_hex(onion_overflow_key(seed, index)), openssl_hkdf(seed, index));
  }
  EXPECT_NE(onion_overflow_key(seed, 256), seed);
}

TEST(OnionAddress, AddressesOfSeedsMatchAnIndependentComputation) {
  nlohmann::json requests = nlohmann::json::array();
  std::vector<SecretSeed> seeds;
  for (std::uint8_t i = 0; i < 8; ++i) {
    seeds.push_back(onion_overflow_key(seed_of(11), i));
    requests.push_back({{"seed", to_lower_hex(seeds.back())}, {"mode", "onion"}});
  }
  const auto answers = testing::run_device_oracle(requests);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string address = onion_address_from_key(seeds[i]);
    EXPECT_EQ(address, answers[i]["onion"].get<std::string>());
    const auto identity = parse_onion_address(address);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value(), ed25519_public_key(seeds[i]));
  }
}

TEST(OnionAddress, MalformedAddressesAreRefused) {
  const std::string good = onion_address_from_key(seed_of(5));
  ASSERT_TRUE(parse_onion_address(good));
  std::string upper = good;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  std::string bad_checksum = good;
  bad_checksum[50] = bad_checksum[50] == 'a' ? 'b' : 'a';
  // The last base32 character holds the version byte's low bits.
  std::string bad_version = good;
  bad_version[55] = bad_version[55] == 'd' ? 'e' : 'd';
  const std::string cases[] = {
      good.substr(1),                      // 61 bytes
      good + "x",                          // 63 bytes
      upper,                               // uppercase letter
      good.substr(0, 56) + ".oniox",       // no ".onion"
      std::string(56, '1') + ".onion",     // outside the alphabet
      bad_checksum,
      bad_version,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_onion_address(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "Peerweave Tor unavailable");
  }
}

} // namespace
} // namespace vorn::peerweave
