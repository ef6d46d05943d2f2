#pragma once

// The user's identity key: an Ed25519 key pair that follows from a BIP39
// English mnemonic and nothing else.
//
// identity seed = SHA-256(entropy || "vorn-identity-v1"); the seed is the
// Ed25519 secret seed (RFC 8032). New mnemonics have 12 words (16 bytes of
// entropy); parsed ones may have 12, 15, 18, 21 or 24. The secret key never
// leaves this module: it is wiped when an IdentityKey is destroyed, and the
// command bodies answer only the public key and its fingerprint.
//
// The mnemonic is the account's root secret, so both command bodies answer
// only the window "main".
//
// Thread-safety: pure functions of their input and fresh random bytes; any
// thread, no locks.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/hex.h>

namespace vorn {

inline constexpr std::string_view kIdentityLabel = "vorn-identity-v1";
inline constexpr std::size_t kGeneratedMnemonicEntropyBytes = 16;

struct Mnemonic {
  std::vector<std::string> words;
  std::vector<std::uint8_t> entropy;  // 16 to 32 bytes, without the checksum
};

// Owns the secret seed; wipes it on destruction. Move-only.
class IdentityKey {
 public:
  IdentityKey() = default;
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;
  IdentityKey(IdentityKey&& other) noexcept;
  IdentityKey& operator=(IdentityKey&& other) noexcept;
  ~IdentityKey();

  std::array<std::uint8_t, 32> secret_seed{};
  std::array<std::uint8_t, 32> public_key{};
};

// Words of `entropy` (16, 20, 24, 28 or 32 bytes): checksum bits appended,
// cut into 11-bit indexes.
[[nodiscard]] core::Expected<Mnemonic, std::string> mnemonic_from_entropy(
    std::span<const std::uint8_t> entropy);

// Splits at whitespace and checks words, count and checksum. The error is the
// description alone ("mnemonic has an invalid word count: 5. ...").
[[nodiscard]] core::Expected<Mnemonic, std::string> parse_mnemonic(std::string_view text);

// A new 12-word mnemonic from the system's CSPRNG; fails only when no random
// bytes can be had (never with predictable words).
[[nodiscard]] core::Expected<Mnemonic, std::string> generate_identity_mnemonic();

[[nodiscard]] core::Expected<IdentityKey, std::string> derive_identity_key(const Mnemonic& mnemonic);

using core::to_lower_hex;
// First 8 bytes of SHA-256 over the public key, as 16 lowercase hex digits.
[[nodiscard]] std::string identity_fingerprint(std::span<const std::uint8_t> public_key);

struct GeneratedIdentity {
  std::string mnemonic;
  std::string public_key_hex;
};

struct IdentityKeyInfo {
  std::string public_key_hex;
  std::string fingerprint;
};

// Members in their documented order.
[[nodiscard]] nlohmann::ordered_json to_json(const GeneratedIdentity& identity);
[[nodiscard]] nlohmann::ordered_json to_json(const IdentityKeyInfo& info);

// Command `generate_vorn_key`.
[[nodiscard]] core::Expected<GeneratedIdentity, std::string> generate_vorn_key_body(
    std::string_view window_label);
// Command `derive_keypair` (argument `mnemonicWords`); errors "Invalid
// mnemonic: " + the description.
[[nodiscard]] core::Expected<IdentityKeyInfo, std::string> derive_keypair_body(
    std::string_view window_label, std::string_view mnemonic_words);

} // namespace vorn
