#include "vorn/tor_client/onion_keys.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tor_test_support.h"

namespace vorn::tor_client {
namespace {

using testing::random_key;

std::string hex(const Key32& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(OnionAddress, ParsesOnlyStrictVersion3Addresses) {
  const auto key = random_key();
  const auto pair = onion_key_pair_from_seed(key);
  const auto address = onion_address_from_key(key);
  ASSERT_EQ(address.size(), kOnionAddressLength);
  EXPECT_EQ(address, onion_address_from_identity(pair.public_key));
  EXPECT_EQ(parse_onion_address(address), pair.public_key);

  std::string upper = address;
  const auto letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz");
  upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[letter])));
  std::string flipped = address;
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';  // breaks the checksum
  std::string version2 = address;
  version2[55] = 'c';  // the last character carries the version byte
  const std::vector<std::string> refused = {
      address.substr(1),            // 61 bytes
      address + "x",                // 63 bytes
      upper,                        // uppercase
      flipped,
      version2,
      address.substr(0, 56) + ".onion.",
      address.substr(0, 56) + ".oniox",
      std::string(56, '1') + ".onion",  // outside the base32 alphabet
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_onion_address(text).has_value()) << text;
}

TEST(OnionAddress, AgreesWithStemOn200RandomKeys) {
  vorn::testing::TempDir dir;
  std::vector<std::string> ours;
  {
    std::ofstream seeds(dir / "seeds");
    for (int i = 0; i < 200; ++i) {
      const auto key = random_key();
      seeds << hex(key.bytes()) << "\n";
      ours.push_back(onion_address_from_key(key));
    }
  }
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "from stem.descriptor.hidden_service import HiddenServiceDescriptorV3 as D\n"
      "for line in sys.stdin:\n"
      "    k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(line.strip()))\n"
      "    p = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "    print(D.address_from_identity_key(p))\n";
  vorn::testing::write_plain(dir / "stem_addresses.py", script);
  const std::string command = "/usr/bin/python3 " + (dir / "stem_addresses.py").string() + " < " + (dir / "seeds").string() +
                              " > " + (dir / "addresses").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::istringstream theirs(vorn::testing::read_all(dir / "addresses"));
  std::string line;
  std::size_t i = 0;
  while (std::getline(theirs, line)) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(line, ours[i]) << "key " << i;
    ++i;
  }
  EXPECT_EQ(i, ours.size());
}

} // namespace
} // namespace vorn::tor_client
