#pragma once

// The keys of a private call stream. Both devices of a lane derive the same
// stream key from the call identifier, the lane byte and the session key,
// and prove to each other that they hold it: HKDF-SHA-256 (RFC 5869) over the
// session key with the lane's salt, then HMAC-SHA-256 (RFC 2104) over a label,
// the salt and the receiver's challenge.
//
// The salt is the fixed prefix "vorncall", the 16-byte call identifier and
// the lane byte (0 voice, 1 screen share, 2 camera share). It also names the
// lane on the wire: the caller sends it first, and the receiver finds its
// registration by it.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "peerweave/tor/key_bytes.h"
#include "peerweave/tor/private_call_accepts.h"

namespace vorn::peerweave {

// The same on every device and for every call: the protocol's domain
// separator in the salt.
inline constexpr std::array<std::uint8_t, 8> kPrivateStreamSaltPrefix{'v', 'o', 'r', 'n', 'c', 'a', 'l', 'l'};
inline constexpr std::string_view kPrivateStreamKeyInfo = "vorn/peerweave/private-call-stream/1";
inline constexpr std::size_t kPrivateStreamProofBytes = 32;
inline constexpr std::size_t kPrivateStreamChallengeBytes = 32;

using PrivateStreamProof = std::array<std::uint8_t, kPrivateStreamProofBytes>;
using PrivateStreamChallenge = std::array<std::uint8_t, kPrivateStreamChallengeBytes>;

enum class PrivateStreamLabel { caller, receiver };

// One lane's record, in memory only. The stream key is wiped on destruction.
struct PrivateStreamRecord {
  DeviceKey peer_device_key{};
  std::array<std::uint8_t, 32> stream_key{};
  PrivateCallSalt salt{};

  PrivateStreamRecord() = default;
  PrivateStreamRecord(const PrivateStreamRecord&) = default;
  PrivateStreamRecord& operator=(const PrivateStreamRecord&) = default;
  ~PrivateStreamRecord() { wipe(stream_key); }
};

[[nodiscard]] PrivateStreamRecord derive_private_stream_key(std::span<const std::uint8_t, 16> call_id,
                                                            const DeviceKey& peer_device_key, std::uint8_t lane,
                                                            std::span<const std::uint8_t, 32> session_key);

// HMAC-SHA-256 under the stream key over label || salt || challenge.
[[nodiscard]] PrivateStreamProof private_stream_proof(const PrivateStreamRecord& record, PrivateStreamLabel label,
                                                      const PrivateStreamChallenge& challenge);

// Constant time: every byte pair is compared, whatever the first difference.
[[nodiscard]] bool private_stream_proofs_equal(const PrivateStreamProof& a, const PrivateStreamProof& b);

} // namespace vorn::peerweave
