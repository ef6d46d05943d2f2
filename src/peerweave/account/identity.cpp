#include "peerweave/account/identity.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "vorn/core/text.h"

#include "peerweave/account/account_scope.h"
#include "peerweave/account/bip39_english.h"

namespace vorn {
namespace {

constexpr std::string_view kInvalidMnemonicPrefix = "Invalid mnemonic: ";
constexpr std::string_view kBadChecksum = "the mnemonic has an invalid checksum";
constexpr unsigned kBitsPerWord = 11;
constexpr std::size_t kFingerprintBytes = 8;

[[nodiscard]] core::Unexpected<std::string> failure(std::string text) {
  return core::unexpected(std::move(text));
}

[[nodiscard]] bool valid_word_count(std::size_t count) {
  return count == 12 || count == 15 || count == 18 || count == 21 || count == 24;
}

[[nodiscard]] std::string word_count_error(std::size_t count) {
  return "mnemonic has an invalid word count: " + std::to_string(count) +
         ". Word count must be 12, 15, 18, 21, or 24";
}

[[nodiscard]] std::string unknown_word_error(std::size_t index) {
  return "mnemonic contains an unknown word (word " + std::to_string(index) + ")";
}

[[nodiscard]] int word_index(std::string_view word) {
  const auto found = std::lower_bound(kBip39English.begin(), kBip39English.end(), word);
  if (found == kBip39English.end() || *found != word) return -1;
  return static_cast<int>(found - kBip39English.begin());
}

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

[[nodiscard]] bool bit_at(std::span<const std::uint8_t> bytes, std::size_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

} // namespace

IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : secret_seed(other.secret_seed), public_key(other.public_key) {
  OPENSSL_cleanse(other.secret_seed.data(), other.secret_seed.size());
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
  if (this != &other) {
    secret_seed = other.secret_seed;
    public_key = other.public_key;
    OPENSSL_cleanse(other.secret_seed.data(), other.secret_seed.size());
  }
  return *this;
}

IdentityKey::~IdentityKey() { OPENSSL_cleanse(secret_seed.data(), secret_seed.size()); }

core::Expected<Mnemonic, std::string> mnemonic_from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t bytes = entropy.size();
  if (bytes < 16 || bytes > 32 || bytes % 4 != 0) return failure("entropy has an invalid length");
  const auto digest = sha256(entropy);
  const std::size_t entropy_bits = bytes * 8;
  const std::size_t total_bits = entropy_bits + entropy_bits / 32;
  Mnemonic mnemonic;
  mnemonic.entropy.assign(entropy.begin(), entropy.end());
  for (std::size_t word = 0; word < total_bits / kBitsPerWord; ++word) {
    unsigned index = 0;
    for (unsigned k = 0; k < kBitsPerWord; ++k) {
      const std::size_t bit = word * kBitsPerWord + k;
      const bool set = bit < entropy_bits ? bit_at(entropy, bit) : bit_at(digest, bit - entropy_bits);
      index = (index << 1) | (set ? 1u : 0u);
    }
    mnemonic.words.emplace_back(kBip39English[index]);
  }
  return mnemonic;
}

core::Expected<Mnemonic, std::string> parse_mnemonic(std::string_view text) {
  // Any Unicode white space separates: words come pasted from pages and
  // typed through input methods, not only with ASCII spaces.
  const auto words = core::split_unicode_white_space(text);
  if (words.empty()) return failure(word_count_error(0));
  if (word_index(words.front()) < 0) return failure(unknown_word_error(0));
  if (!valid_word_count(words.size())) return failure(word_count_error(words.size()));
  std::vector<unsigned> indexes;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const int index = word_index(words[i]);
    if (index < 0) return failure(unknown_word_error(i));
    indexes.push_back(static_cast<unsigned>(index));
  }
  const std::size_t total_bits = words.size() * kBitsPerWord;
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  std::vector<std::uint8_t> bits_bytes((total_bits + 7) / 8, 0);
  for (std::size_t bit = 0; bit < total_bits; ++bit) {
    const unsigned index = indexes[bit / kBitsPerWord];
    if ((index >> (kBitsPerWord - 1 - bit % kBitsPerWord)) & 1) {
      bits_bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  Mnemonic mnemonic;
  mnemonic.entropy.assign(bits_bytes.begin(), bits_bytes.begin() + entropy_bits / 8);
  const auto digest = sha256(mnemonic.entropy);
  for (std::size_t k = 0; k < checksum_bits; ++k) {
    if (bit_at(bits_bytes, entropy_bits + k) != bit_at(digest, k)) return failure(std::string(kBadChecksum));
  }
  OPENSSL_cleanse(bits_bytes.data(), bits_bytes.size());
  for (const auto word : words) mnemonic.words.emplace_back(word);
  return mnemonic;
}

core::Expected<Mnemonic, std::string> generate_identity_mnemonic() {
  std::array<std::uint8_t, kGeneratedMnemonicEntropyBytes> entropy{};
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return failure("the system random source is unavailable");
  }
  auto mnemonic = mnemonic_from_entropy(entropy);
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return mnemonic;
}

core::Expected<IdentityKey, std::string> derive_identity_key(const Mnemonic& mnemonic) {
  std::vector<std::uint8_t> material(mnemonic.entropy);
  material.insert(material.end(), kIdentityLabel.begin(), kIdentityLabel.end());
  IdentityKey key;
  key.secret_seed = sha256(material);
  OPENSSL_cleanse(material.data(), material.size());

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret_seed.data(),
                                   key.secret_seed.size()),
      &EVP_PKEY_free);
  if (!pkey) return failure("the identity key could not be derived");
  std::size_t public_length = key.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &public_length) != 1 ||
      public_length != key.public_key.size()) {
    return failure("the identity key could not be derived");
  }
  return key;
}


std::string identity_fingerprint(std::span<const std::uint8_t> public_key) {
  const auto digest = sha256(public_key);
  return to_lower_hex(std::span(digest).first(kFingerprintBytes));
}

nlohmann::ordered_json to_json(const GeneratedIdentity& identity) {
  return nlohmann::ordered_json{{"mnemonic", identity.mnemonic},
                                {"public_key_hex", identity.public_key_hex}};
}

nlohmann::ordered_json to_json(const IdentityKeyInfo& info) {
  return nlohmann::ordered_json{{"public_key_hex", info.public_key_hex},
                                {"fingerprint", info.fingerprint}};
}

core::Expected<GeneratedIdentity, std::string> generate_vorn_key_body(std::string_view window_label) {
  if (auto allowed = require_main_window_secrets(window_label); !allowed) return failure(allowed.error());
  auto mnemonic = generate_identity_mnemonic();
  if (!mnemonic) return failure(mnemonic.error());
  auto key = derive_identity_key(*mnemonic);
  if (!key) return failure(key.error());
  GeneratedIdentity answer;
  answer.public_key_hex = to_lower_hex(key->public_key);
  for (const auto& word : mnemonic->words) {
    if (!answer.mnemonic.empty()) answer.mnemonic.push_back(' ');
    answer.mnemonic += word;
  }
  return answer;
}

core::Expected<IdentityKeyInfo, std::string> derive_keypair_body(std::string_view window_label,
                                                                 std::string_view mnemonic_words) {
  if (auto allowed = require_main_window_secrets(window_label); !allowed) return failure(allowed.error());
  auto mnemonic = parse_mnemonic(mnemonic_words);
  if (!mnemonic) return failure(std::string(kInvalidMnemonicPrefix) + mnemonic.error());
  auto key = derive_identity_key(*mnemonic);
  if (!key) return failure(key.error());
  OPENSSL_cleanse(mnemonic->entropy.data(), mnemonic->entropy.size());
  return IdentityKeyInfo{to_lower_hex(key->public_key), identity_fingerprint(key->public_key)};
}

} // namespace vorn
