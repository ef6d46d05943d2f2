#pragma once

// Random identifiers from the system's random source.
//
// Thread-safety: any thread.

#include <array>
#include <cstdint>
#include <random>

namespace vorn::core {

// 16 random bytes with the version (4) and variant bits of a version-4 UUID.
[[nodiscard]] inline std::array<std::uint8_t, 16> random_uuid_v4_bytes() {
  std::random_device source;  // the system's random source
  std::array<std::uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(source() & 0xFF);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

} // namespace vorn::core
