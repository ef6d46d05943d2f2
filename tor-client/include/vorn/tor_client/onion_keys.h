#pragma once

// Keys and addresses of version 3 onion services, computed in our code so that
// the address of an identity is known before tor runs it, and tor's answer can
// be checked against it.
//
// - An identity is an Ed25519 key pair derived from a 32-byte seed as RFC 8032
//   prescribes (SHA-512 of the seed, low half clamped as the scalar). tor takes
//   the "expanded" secret: the clamped scalar followed by the high half.
// - The address is base32 (lowercase) of public key, 2-byte checksum and the
//   version byte 3, followed by ".onion": 62 characters. The checksum is the
//   first two bytes of SHA3-256(".onion checksum" | public key | 3).
// - Client authorization keys are x25519 keys (32 bytes each).
//
// Secret material is overwritten with zeros when its holder is destroyed.
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::tor_client {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kOnionAddressLength = 62;
inline constexpr std::size_t kServiceIdLength = 56;

using Key32 = std::array<std::uint8_t, kKeyBytes>;
// The 32-byte Ed25519 public key that names an onion service.
using OnionIdentity = Key32;

// 32 secret bytes, zeroed on destruction.
class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(const Key32& bytes) : bytes_(bytes) {}
  SecretKey32(const SecretKey32& other) = default;
  SecretKey32& operator=(const SecretKey32& other) = default;
  ~SecretKey32();
  [[nodiscard]] const Key32& bytes() const { return bytes_; }
  [[nodiscard]] bool operator==(const SecretKey32& other) const;

 private:
  Key32 bytes_{};
};

// The Ed25519 key pair of one onion identity. Move-only; the secret half is
// zeroed on destruction.
struct OnionKeyPair {
  OnionKeyPair() = default;
  OnionKeyPair(OnionKeyPair&&) noexcept;
  OnionKeyPair& operator=(OnionKeyPair&&) noexcept;
  OnionKeyPair(const OnionKeyPair&) = delete;
  OnionKeyPair& operator=(const OnionKeyPair&) = delete;
  ~OnionKeyPair();

  OnionIdentity public_key{};
  // Clamped scalar, then the second half of SHA-512(seed).
  std::array<std::uint8_t, 64> expanded_secret{};
};

[[nodiscard]] OnionKeyPair onion_key_pair_from_seed(const SecretKey32& seed);

// "<56 base32 characters>.onion" of the identity.
[[nodiscard]] std::string onion_address_from_identity(const OnionIdentity& identity);
// The address of the identity that `seed` derives.
[[nodiscard]] std::string onion_address_from_key(const SecretKey32& seed);
// The address without ".onion": what tor calls the ServiceID.
[[nodiscard]] std::string onion_service_id(const OnionIdentity& identity);

// The identity named by a 62-byte address: 56 characters of a-z and 2-7 (no
// uppercase), ".onion", version 3 and a matching checksum; else nothing.
[[nodiscard]] std::optional<OnionIdentity> parse_onion_address(std::string_view address);

// The x25519 public key of a client authorization secret.
[[nodiscard]] Key32 x25519_public_key(const SecretKey32& secret);

// Unpadded lowercase base32 (RFC 4648 alphabet).
[[nodiscard]] std::string base32_lower(const std::uint8_t* data, std::size_t size);

} // namespace vorn::tor_client
