#pragma once

// PBKDF2-HMAC-SHA-256 derivations of frame keys and ratchet steps, with the
// parameters LiveKit's clients use. Each call costs milliseconds.
//
// Thread-safety: pure.

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings::detail {

inline constexpr int kPbkdf2Rounds = 100'000;
inline constexpr std::size_t kFrameKeyLength = 16;      // AES-128
inline constexpr std::size_t kRatchetedKeyLength = 32;  // 256 bits of new material

// PBKDF2-HMAC-SHA-256 of `password` and `salt` over `rounds` rounds (at
// least 1), filling `out`; false on an OpenSSL failure. The HMAC's keyed
// states are hashed once, so each round costs two SHA-256 block compressions.
[[nodiscard]] bool pbkdf2_sha256_into(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                      std::uint32_t rounds, std::span<std::uint8_t> out);

// `kPbkdf2Rounds` rounds of it, `length` bytes long. Empty on an OpenSSL failure.
[[nodiscard]] std::vector<std::uint8_t> pbkdf2_sha256(std::span<const std::uint8_t> material,
                                                      std::span<const std::uint8_t> salt,
                                                      std::size_t length);

// `material` and its `window` ratchet steps, each with its frame key. Null on
// an OpenSSL failure.
[[nodiscard]] std::shared_ptr<const KeyChain> derive_chain(std::span<const std::uint8_t> material,
                                                           std::span<const std::uint8_t> salt,
                                                           int window);

// `chain` advanced by `steps`, extended back to `window` steps beyond its key.
[[nodiscard]] std::shared_ptr<const KeyChain> advance_chain(const KeyChain& chain, int steps,
                                                            std::span<const std::uint8_t> salt,
                                                            int window);

} // namespace vorn::media_bindings::detail
