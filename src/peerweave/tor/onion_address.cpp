#include "peerweave/tor/onion_address.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace vorn::peerweave {
namespace {

constexpr std::string_view kChecksumPrefix = ".onion checksum";
constexpr std::uint8_t kOnionVersion = 3;
constexpr std::size_t kChecksumBytes = 2;
// Public key, checksum and version: 35 bytes, exactly 56 base32 characters.
constexpr std::size_t kDecodedBytes = kKeyBytes + kChecksumBytes + 1;
constexpr std::size_t kBase32Chars = 56;
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// SHA3-256 fetched once: an implicit fetch on every digest costs more than
// the digest of these 48 bytes.
[[nodiscard]] const EVP_MD* sha3_256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}

[[nodiscard]] std::array<std::uint8_t, kChecksumBytes> onion_checksum(const DeviceKey& public_key) {
  std::array<std::uint8_t, kChecksumPrefix.size() + kKeyBytes + 1> input{};
  std::copy(kChecksumPrefix.begin(), kChecksumPrefix.end(), input.begin());
  std::copy(public_key.begin(), public_key.end(), input.begin() + kChecksumPrefix.size());
  input.back() = kOnionVersion;
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA3-256 is part of every OpenSSL 3 default provider; without it no
  // address could ever be right.
  if (!sha3_256() ||
      EVP_Digest(input.data(), input.size(), digest.data(), &length, sha3_256(), nullptr) != 1) {
    std::abort();
  }
  return {digest[0], digest[1]};
}

[[nodiscard]] int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

} // namespace

core::Expected<DeviceKey, std::string> parse_onion_address(std::string_view text) {
  const auto refused = [] { return core::unexpected(std::string(kTorUnavailable)); };
  if (text.size() != kOnionAddressBytes || !text.ends_with(kOnionSuffix)) return refused();
  std::array<std::uint8_t, kDecodedBytes> decoded{};
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < kBase32Chars; ++i) {
    const int value = base32_value(text[i]);
    if (value < 0) return refused();
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    bit_count += 5;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded[out++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  DeviceKey public_key{};
  std::copy_n(decoded.begin(), kKeyBytes, public_key.begin());
  const auto checksum = onion_checksum(public_key);
  if (decoded[kKeyBytes] != checksum[0] || decoded[kKeyBytes + 1] != checksum[1] ||
      decoded[kKeyBytes + 2] != kOnionVersion) {
    return refused();
  }
  return public_key;
}

std::string onion_address_from_public_key(const DeviceKey& public_key) {
  std::array<std::uint8_t, kDecodedBytes> raw{};
  std::copy(public_key.begin(), public_key.end(), raw.begin());
  const auto checksum = onion_checksum(public_key);
  raw[kKeyBytes] = checksum[0];
  raw[kKeyBytes + 1] = checksum[1];
  raw[kKeyBytes + 2] = kOnionVersion;
  std::string address;
  address.reserve(kOnionAddressBytes);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const auto byte : raw) {
    bits = (bits << 8) | byte;
    bit_count += 8;
    while (bit_count >= 5) {
      bit_count -= 5;
      address.push_back(kBase32Alphabet[(bits >> bit_count) & 0x1f]);
    }
    bits &= (1u << bit_count) - 1;
  }
  address.append(kOnionSuffix);
  return address;
}

std::string onion_address_from_key(const SecretSeed& seed) {
  return onion_address_from_public_key(ed25519_public_key(seed));
}

} // namespace vorn::peerweave
