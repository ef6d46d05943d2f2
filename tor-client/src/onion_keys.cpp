#include "vorn/tor_client/onion_keys.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vorn::tor_client {

namespace {

constexpr std::string_view kOnionSuffix = ".onion";
constexpr std::string_view kChecksumLabel = ".onion checksum";
constexpr std::uint8_t kOnionVersion = 3;
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Key32 raw_public_key(int type, const Key32& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  if (!key) throw std::runtime_error("the crypto library refused a 32-byte key");
  Key32 out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size()) {
    throw std::runtime_error("the crypto library gave no public key");
  }
  return out;
}

std::array<std::uint8_t, 2> checksum(const OnionIdentity& identity) {
  std::array<std::uint8_t, kChecksumLabel.size() + kKeyBytes + 1> input{};
  std::memcpy(input.data(), kChecksumLabel.data(), kChecksumLabel.size());
  std::memcpy(input.data() + kChecksumLabel.size(), identity.data(), kKeyBytes);
  input.back() = kOnionVersion;
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha3_256(), nullptr) != 1) {
    throw std::runtime_error("SHA3-256 is unavailable");
  }
  return {digest[0], digest[1]};
}

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

} // namespace

SecretKey32::~SecretKey32() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey32::operator==(const SecretKey32& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

OnionKeyPair::OnionKeyPair(OnionKeyPair&& other) noexcept
    : public_key(other.public_key), expanded_secret(other.expanded_secret) {
  OPENSSL_cleanse(other.expanded_secret.data(), other.expanded_secret.size());
}

OnionKeyPair& OnionKeyPair::operator=(OnionKeyPair&& other) noexcept {
  if (this != &other) {
    public_key = other.public_key;
    expanded_secret = other.expanded_secret;
    OPENSSL_cleanse(other.expanded_secret.data(), other.expanded_secret.size());
  }
  return *this;
}

OnionKeyPair::~OnionKeyPair() { OPENSSL_cleanse(expanded_secret.data(), expanded_secret.size()); }

OnionKeyPair onion_key_pair_from_seed(const SecretKey32& seed) {
  OnionKeyPair pair;
  SHA512(seed.bytes().data(), seed.bytes().size(), pair.expanded_secret.data());
  pair.expanded_secret[0] &= 248;
  pair.expanded_secret[31] &= 127;
  pair.expanded_secret[31] |= 64;
  pair.public_key = raw_public_key(EVP_PKEY_ED25519, seed.bytes());
  return pair;
}

std::string onion_service_id(const OnionIdentity& identity) {
  std::array<std::uint8_t, kKeyBytes + 3> raw{};
  std::memcpy(raw.data(), identity.data(), kKeyBytes);
  const auto sum = checksum(identity);
  raw[kKeyBytes] = sum[0];
  raw[kKeyBytes + 1] = sum[1];
  raw[kKeyBytes + 2] = kOnionVersion;
  return base32_lower(raw.data(), raw.size());
}

std::string onion_address_from_identity(const OnionIdentity& identity) {
  return onion_service_id(identity) + std::string(kOnionSuffix);
}

std::string onion_address_from_key(const SecretKey32& seed) {
  return onion_address_from_identity(raw_public_key(EVP_PKEY_ED25519, seed.bytes()));
}

std::optional<OnionIdentity> parse_onion_address(std::string_view address) {
  if (address.size() != kOnionAddressLength || !address.ends_with(kOnionSuffix)) return std::nullopt;
  std::array<std::uint8_t, kKeyBytes + 3> raw{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < kServiceIdLength; ++i) {
    const int value = base32_value(address[i]);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      raw[out++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 56 characters carry exactly 35 bytes: no bits are left over.
  if (out != raw.size() || raw[kKeyBytes + 2] != kOnionVersion) return std::nullopt;
  OnionIdentity identity{};
  std::memcpy(identity.data(), raw.data(), kKeyBytes);
  const auto sum = checksum(identity);
  if (raw[kKeyBytes] != sum[0] || raw[kKeyBytes + 1] != sum[1]) return std::nullopt;
  return identity;
}

Key32 x25519_public_key(const SecretKey32& secret) { return raw_public_key(EVP_PKEY_X25519, secret.bytes()); }

std::string base32_lower(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

} // namespace vorn::tor_client
