#pragma once

// Version 3 onion addresses: 56 lowercase base32 characters of
// (public key, 2-byte checksum, version 3) followed by ".onion", 62 bytes in
// all. The checksum is the first two bytes of
// SHA3-256(".onion checksum" || public key || version).
//
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave {

inline constexpr std::size_t kOnionAddressBytes = 62;
inline constexpr std::string_view kOnionSuffix = ".onion";

// The 32-byte service identity (Ed25519 public key) of an address. Refused
// with "Peerweave Tor unavailable": any length but 62, no ".onion" suffix,
// a character outside a-z and 2-7 (uppercase included), a version other than
// 3 or a wrong checksum.
[[nodiscard]] core::Expected<DeviceKey, std::string> parse_onion_address(std::string_view text);

// The address of an Ed25519 public key.
[[nodiscard]] std::string onion_address_from_public_key(const DeviceKey& public_key);

// The address of the service whose identity is the Ed25519 key pair of this
// 32-byte seed (RFC 8032 derivation).
[[nodiscard]] std::string onion_address_from_key(const SecretSeed& seed);

} // namespace vorn::peerweave
