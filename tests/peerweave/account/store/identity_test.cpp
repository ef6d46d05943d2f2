#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "peerweave/account/identity.h"
#include "store_test_support.h"

namespace vorn {
namespace {

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// python3-mnemonic as the oracle: words of the entropy, the entropy of those
// words, and the identity seed (SHA-256 of the entropy and the label).
struct Oracle {
  std::string words;
  std::string entropy_hex;
  std::string seed_hex;
};

Oracle python_oracle(const std::string& entropy_hex) {
  const std::string script =
      "import sys,hashlib\n"
      "from mnemonic import Mnemonic\n"
      "m=Mnemonic('english')\n"
      "w=m.to_mnemonic(bytes.fromhex(sys.argv[1]))\n"
      "e=bytes(m.to_entropy(w))\n"
      "print(w);print(e.hex());print(hashlib.sha256(e+b'vorn-identity-v1').hexdigest())\n";
  const auto output = run_command("/usr/bin/python3 -c \"" + script + "\" " + entropy_hex);
  std::istringstream lines(output);
  Oracle oracle;
  std::getline(lines, oracle.words);
  std::getline(lines, oracle.entropy_hex);
  std::getline(lines, oracle.seed_hex);
  return oracle;
}

// The openssl CLI's Ed25519 public key for a raw 32-byte seed (wrapped as
// PKCS#8 DER).
std::string openssl_public_key_hex(const std::array<std::uint8_t, 32>& seed) {
  test::TempDir dir;
  const auto key_file = dir.path() / "key.der";
  const std::array<std::uint8_t, 16> pkcs8_prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  {
    std::ofstream out(key_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pkcs8_prefix.data()), pkcs8_prefix.size());
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  const auto der_hex = run_command("openssl pkey -inform DER -in " + key_file.string() +
                                   " -pubout -outform DER | od -An -tx1 -v | tr -d ' \\n'");
  return der_hex.size() >= 64 ? der_hex.substr(der_hex.size() - 64) : der_hex;
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST(Identity, MatchesPythonMnemonicAndOpenssl) {
  std::vector<std::vector<std::uint8_t>> entropies = {std::vector<std::uint8_t>(16, 0x00),
                                                      std::vector<std::uint8_t>(32, 0xff)};
  for (const std::size_t length : {16, 20, 24, 28, 32}) {
    std::vector<std::uint8_t> random(length);
    ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(length)), 1);
    entropies.push_back(random);
  }
  for (const auto& entropy : entropies) {
    const auto hex = to_lower_hex(entropy);
    const auto oracle = python_oracle(hex);
    ASSERT_FALSE(oracle.words.empty()) << "python3-mnemonic did not answer for " << hex;
    EXPECT_EQ(oracle.entropy_hex, hex);

    const auto ours = mnemonic_from_entropy(entropy).value();
    EXPECT_EQ(join(ours.words), oracle.words);
    const auto parsed = parse_mnemonic(oracle.words).value();
    EXPECT_EQ(parsed.entropy, entropy);

    const auto key = derive_identity_key(parsed).value();
    EXPECT_EQ(to_lower_hex(key.secret_seed), oracle.seed_hex);
    EXPECT_EQ(to_lower_hex(key.public_key), openssl_public_key_hex(key.secret_seed)) << hex;

    const auto info = derive_keypair_body("main", oracle.words).value();
    EXPECT_EQ(info.public_key_hex, to_lower_hex(key.public_key));
    std::array<std::uint8_t, 32> digest{};
    SHA256(key.public_key.data(), key.public_key.size(), digest.data());
    EXPECT_EQ(info.fingerprint, to_lower_hex(digest).substr(0, 16));
  }
  EXPECT_EQ(join(mnemonic_from_entropy(std::vector<std::uint8_t>(16, 0)).value().words),
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

TEST(Identity, GeneratedKeysRoundTrip) {
  const auto first = generate_vorn_key_body("main").value();
  const auto second = generate_vorn_key_body("main").value();
  EXPECT_NE(first.mnemonic, second.mnemonic);
  EXPECT_EQ(std::count(first.mnemonic.begin(), first.mnemonic.end(), ' '), 11);
  EXPECT_EQ(first.public_key_hex.size(), 64u);
  EXPECT_EQ(first.public_key_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(derive_keypair_body("main", first.mnemonic).value().public_key_hex, first.public_key_hex);
  EXPECT_EQ(python_oracle(to_lower_hex(parse_mnemonic(first.mnemonic).value().entropy)).words, first.mnemonic);

  // Any whitespace only separates words.
  std::string spaced = "\n\t " + first.mnemonic + "  \r\n";
  for (std::size_t at = spaced.find(' ', 4); at != std::string::npos; at = spaced.find(' ', at + 3)) {
    spaced.replace(at, 1, " \t\n");
  }
  EXPECT_EQ(derive_keypair_body("main", spaced).value().public_key_hex, first.public_key_hex);
  // Words pasted from a web page, a document or an East Asian input method
  // come apart at other white space: no-break, ideographic, line separator.
  for (const std::string separator : {"\u00a0", "\u3000", "\u2028", "\u2003", "\v", " \u00a0\u3000 "}) {
    std::string separated = separator + first.mnemonic + separator;
    for (std::size_t at = separated.find(' ', separator.size()); at != std::string::npos && at < separated.size() - separator.size();
         at = separated.find(' ', at + separator.size())) {
      separated.replace(at, 1, separator);
    }
    const auto derived = derive_keypair_body("main", separated);
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(derived.value().public_key_hex, first.public_key_hex);
  }

  const auto json = to_json(derive_keypair_body("main", first.mnemonic).value()).dump();
  EXPECT_EQ(json.find("{\"public_key_hex\":\""), 0u);
  EXPECT_NE(json.find("\",\"fingerprint\":\""), std::string::npos);
  EXPECT_EQ(to_json(first).dump().find("{\"mnemonic\":\""), 0u);
}

TEST(Identity, ErrorTexts) {
  const std::string valid =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  const std::string count_tail = ". Word count must be 12, 15, 18, 21, or 24";
  struct Case {
    std::string words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Invalid mnemonic: mnemonic has an invalid word count: 0" + count_tail},
      {" \t\n", "Invalid mnemonic: mnemonic has an invalid word count: 0" + count_tail},
      {"abandon", "Invalid mnemonic: mnemonic has an invalid word count: 1" + count_tail},
      {valid + " abandon", "Invalid mnemonic: mnemonic has an invalid word count: 13" + count_tail},
      {"vorn abandon", "Invalid mnemonic: mnemonic contains an unknown word (word 0)"},
      {"abandon abandon Abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "Invalid mnemonic: mnemonic contains an unknown word (word 2)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon zzz",
       "Invalid mnemonic: mnemonic contains an unknown word (word 11)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "Invalid mnemonic: the mnemonic has an invalid checksum"},
  };
  for (const auto& c : cases) {
    const auto result = derive_keypair_body("main", c.words);
    ASSERT_FALSE(result.has_value()) << c.words;
    EXPECT_EQ(result.error(), c.error) << c.words;
  }
  // The mnemonic is the root secret: only the main window may use it.
  EXPECT_EQ(derive_keypair_body("chat-popout-1", valid).error(),
            "Account secrets are only available in the main window");
  EXPECT_EQ(generate_vorn_key_body("studio").error(), "Account secrets are only available in the main window");
}

} // namespace
} // namespace vorn
