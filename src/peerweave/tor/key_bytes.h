#pragma once

// The key types of the Peerweave Tor layer and the few byte helpers they need:
// strict lowercase hexadecimal decoding, wiping of secrets, and a per-process
// keyed hash for the sets and maps that outside input fills.
//
// Thread-safety: pure functions; the hash key is made once per process and
// only read afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <vorn/core/hex.h>

namespace vorn::peerweave {

// Every failure of the Tor layer reaches the web interface as this one text.
inline constexpr std::string_view kTorUnavailable = "Peerweave Tor unavailable";

inline constexpr std::size_t kKeyBytes = 32;

// The 32-byte Ed25519 public key of a device.
using DeviceKey = std::array<std::uint8_t, kKeyBytes>;
// A 32-byte secret (Ed25519 seed). Callers wipe it with wipe() once used.
using SecretSeed = std::array<std::uint8_t, kKeyBytes>;

// SipHash-2-4 under a key drawn once per process, so that a peer cannot aim
// collisions at our hash sets.
[[nodiscard]] std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes);

struct DeviceKeyHash {
  [[nodiscard]] std::size_t operator()(const DeviceKey& key) const noexcept {
    return static_cast<std::size_t>(keyed_hash(key));
  }
};
using DeviceKeySet = std::unordered_set<DeviceKey, DeviceKeyHash>;

// Exactly 64 characters 0-9 and a-f (uppercase refused) into 32 bytes; none
// otherwise.
[[nodiscard]] std::optional<std::array<std::uint8_t, kKeyBytes>> decode_lower_hex32(
    std::string_view text);

// 0-9, a-f and A-F into out.size() bytes; false (out unspecified) unless the
// text has exactly twice that many digits.
[[nodiscard]] bool decode_hex_any_case(std::string_view text, std::span<std::uint8_t> out);

using core::to_lower_hex;

// Overwrites with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;
// Overwrites the whole buffer of the text, its spare capacity included, then
// empties it.
void wipe(std::string& text) noexcept;

// HKDF-SHA-256 (RFC 5869), extract then expand, into `out` (at most 8160
// bytes); an empty salt is the RFC's default salt.
void hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
// HMAC-SHA-256 (RFC 2104).
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> message);

// The Ed25519 public key of a 32-byte seed (RFC 8032).
[[nodiscard]] DeviceKey ed25519_public_key(const SecretSeed& seed);

} // namespace vorn::peerweave
