// The sealed container: our ChaCha20 against RFC 8439, interchange with the
// openssl command-line tool, the sizes and fields the openers refuse, the
// model name, and no deciphered byte left behind.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/runtime.h"
#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "sealed_fixture.h"
#include "temp_dir.h"
#include "vorn/core/hex.h"

namespace vorn::vexilor {
namespace {

using testing::enciphered;
using testing::plain_payload;

std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(SealedModelCipher, PassesTheRfc8439Vectors) {
  const CipherKey key(counting_key());
  // Block function (2.3.2): the key stream of block 1.
  std::vector<std::uint8_t> block(64, 0);
  ASSERT_TRUE(chacha20_xor(key, 1, {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0}, block));
  EXPECT_EQ(core::to_lower_hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  // Encryption (2.4.2).
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::vector<std::uint8_t> text(plain.begin(), plain.end());
  ASSERT_TRUE(chacha20_xor(key, 1, {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0}, text));
  EXPECT_EQ(core::to_lower_hex(text),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
            "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
            "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
}

class OpensslCli : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> openssl_chacha(const std::vector<std::uint8_t>& in, const SealNonce& nonce) {
    const auto in_path = dir_.path() / "in.bin";
    const auto out_path = dir_.path() / "out.bin";
    write(in_path, in);
    const std::string iv = "00000000" + core::to_lower_hex(nonce);
    const std::string command = "openssl enc -chacha20 -K " + core::to_lower_hex(derive_model_key().bytes()) +
                                " -iv " + iv + " -in " + in_path.string() + " -out " + out_path.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read(out_path);
  }
  static void write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  vorn::testing::TempDir dir_;
};

TEST_F(OpensslCli, DeciphersWhatVornSealSealedAndWeOpenWhatItEnciphers) {
  const std::string description = R"({"format":1,"name":"ns-v2_b"})";
  const std::string weights = "VEXILOR1 some weight bytes";
  write(dir_.path() / "m.json", std::span(reinterpret_cast<const std::uint8_t*>(description.data()), description.size()));
  write(dir_.path() / "m.vexilor", std::span(reinterpret_cast<const std::uint8_t*>(weights.data()), weights.size()));
  const std::string seal = std::string(VORN_SEAL_TOOL) + " --description " + (dir_.path() / "m.json").string() +
                           " --weights " + (dir_.path() / "m.vexilor").string() + " --out " +
                           (dir_.path() / "m.seal").string() + " > /dev/null";
  ASSERT_EQ(std::system(seal.c_str()), 0);
  const auto sealed = read(dir_.path() / "m.seal");
  ASSERT_EQ(sealed.size(), description.size() + weights.size() + 29);
  SealNonce nonce{};
  std::copy_n(sealed.begin() + 9, nonce.size(), nonce.begin());
  const std::vector<std::uint8_t> cipher(sealed.begin() + 21, sealed.end());
  EXPECT_EQ(openssl_chacha(cipher, nonce), plain_payload(description, weights));

  // The other way: openssl enciphers, our opener reads.
  auto container = enciphered({});
  const auto body = openssl_chacha(plain_payload(description, weights), testing::kTestNonce);
  container.insert(container.end(), body.begin(), body.end());
  auto opened = open_sealed_model(container);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->description(), description);
  EXPECT_EQ(std::string(opened->weights().begin(), opened->weights().end()), weights);
  EXPECT_EQ(sealed_model_name(sealed), "ns-v2_b");
}

std::vector<std::uint8_t> header(std::size_t size) {
  std::vector<std::uint8_t> out(kSealMagic.begin(), kSealMagic.end());
  out.push_back(1);
  out.resize(std::max(out.size(), size), 0x55);
  out.resize(size);
  return out;
}

TEST(SealedModelContainer, SizesAndFieldsAreCheckedWithTheirMessages) {
  const std::string desc = R"({"name":"x"})";
  const std::string weights = "VEXILOR1";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> container;
    std::string_view expected;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"0 bytes", {}, kNotSealedText},
      {"7 bytes of magic", std::vector<std::uint8_t>(kSealMagic.begin(), kSealMagic.end() - 1), kNotSealedText},
      {"8 bytes", std::vector<std::uint8_t>(kSealMagic.begin(), kSealMagic.end()), kUnknownVersionText},
      {"20 bytes", header(20), kDamagedText},
      {"21 bytes", header(21), kDamagedText},
      {"22 bytes", header(22), kDamagedText},
      {"24 bytes", header(24), kDamagedText},
      {"version 2", enciphered(plain_payload(desc, weights), 2), kUnknownVersionText},
      {"well formed", enciphered(plain_payload(desc, weights)), ""},
      {"d = 65536", enciphered(plain_payload("{" + std::string(65535, ' '), weights)), ""},
      {"d = 65537", enciphered(plain_payload("{" + std::string(65536, ' '), weights)), kDamagedText},
      {"d = 0", enciphered(plain_payload("", weights)), kDamagedText},
      {"one byte more", [&] {
         auto c = enciphered(plain_payload(desc, weights));
         c.push_back(0);
         return c;
       }(), kDamagedText},
      {"w = 7", enciphered(plain_payload(desc, "VEXILOR")), kDamagedText},
      {"wrong weight magic", enciphered(plain_payload(desc, "VEXILOR2")), kDamagedText},
      {"description not UTF-8", enciphered(plain_payload("{\xff}", weights)), kDamagedText},
      {"description starting with a space", enciphered(plain_payload(" {}", weights)), kDamagedText},
      {"w larger than the rest", enciphered(plain_payload(desc, weights, 12, 9)), kDamagedText},
  };
  for (auto& c : cases) {
    auto buffer = c.container;
    auto opened = open_sealed_model(buffer);
    if (c.expected.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.what << ": " << opened.error();
      continue;
    }
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.expected) << c.what;
    // A failed open leaves nothing deciphered behind.
    if (buffer.size() > kSealHeaderSize && c.expected == kDamagedText) {
      EXPECT_TRUE(std::all_of(buffer.begin() + kSealHeaderSize, buffer.end(), [](auto b) { return b == 0; }))
          << c.what;
    }
  }
}

TEST(SealedModelContainer, TheDescriptionOnlyOpenerChecksLessThanTheFullOne) {
  const auto spaced = enciphered(plain_payload(R"( {"name":"ns-v2_b"})", "VEXILOR1"));
  auto copy = spaced;
  EXPECT_FALSE(open_sealed_model(copy).has_value());
  auto description = open_sealed_description(spaced);
  ASSERT_TRUE(description.has_value()) << description.error();
  EXPECT_EQ(*description, R"( {"name":"ns-v2_b"})");
  // It leaves the container as it was, and refuses what it cannot read.
  EXPECT_EQ(spaced, enciphered(plain_payload(R"( {"name":"ns-v2_b"})", "VEXILOR1")));
  EXPECT_EQ(open_sealed_description(header(24)).error(), kDamagedText);
  EXPECT_EQ(open_sealed_description(header(8)).error(), kUnknownVersionText);
  EXPECT_EQ(open_sealed_description(enciphered(plain_payload("{" + std::string(65536, ' '), "VEXILOR1"))).error(),
            kDamagedText);
}

TEST(SealedModelContainer, TheModelNameIsReadOnlyWhenItIsAPlainIdentifier) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"name":"ns-v2_b"})", "ns-v2_b"},
      {R"({"name":"ns v2"})", std::nullopt},
      {R"({"name":""})", std::nullopt},
      {R"({"name":7})", std::nullopt},
      {R"({"format":1})", std::nullopt},
      {R"({"name":"caf\u00e9"})", std::nullopt},
      {R"({not json)", std::nullopt},
  };
  for (const auto& [description, expected] : cases) {
    EXPECT_EQ(sealed_model_name(enciphered(plain_payload(description, "VEXILOR1"))), expected) << description;
  }
  // The built-in model of this test binary names itself.
  EXPECT_EQ(model_name(), "test-model");
}

TEST(SealedModelContainer, ContainersSealedWithAnotherKeyAreDamaged) {
  auto sealed = enciphered(plain_payload(R"({"name":"x"})", "VEXILOR1 and more weights"));
  // Another key is the same as another key stream: flip the stream by re-enciphering.
  const CipherKey other(counting_key());
  std::span<std::uint8_t> body(sealed.data() + kSealHeaderSize, sealed.size() - kSealHeaderSize);
  ASSERT_TRUE(chacha20_xor(other, 0, testing::kTestNonce, body));
  EXPECT_EQ(open_sealed_model(sealed).error(), kDamagedText);
}

} // namespace
} // namespace vorn::vexilor
