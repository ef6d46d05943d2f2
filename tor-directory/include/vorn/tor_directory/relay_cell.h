#pragma once

// The relay cells of the one-hop circuit to a bridge (bridge_circuit.h): one
// direction's relay crypto, AES-128-CTR from a zero IV with a running SHA-1
// digest seeded by the direction's digest key; the sealing of a cell we send;
// and the reading of a cell the bridge sent, the part that meets the bridge's
// own bytes.
//
// A cell read is refused when it does not verify (its "recognized" field is
// not zero, its digest does not match, the crypto failed) or its length field
// claims more body than a cell holds. Its digest is taken into the running
// one either way, so the circuit cannot go on after a refusal.
//
// Thread-safety: a RelayCrypto belongs to one circuit, used by one task at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "vorn/core/expected.h"

namespace vorn::tor_directory::relay_cell {

inline constexpr std::size_t kCellPayload = 509;
inline constexpr std::size_t kRelayHeader = 11;
inline constexpr std::size_t kRelayBody = kCellPayload - kRelayHeader;
inline constexpr std::size_t kDigestBytes = 20;

using Payload = std::span<std::uint8_t, kCellPayload>;
using Digest = std::array<std::uint8_t, kDigestBytes>;

class RelayCrypto {
 public:
  // `key` is 16 bytes of AES key; `seed` the direction's digest key.
  RelayCrypto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> seed);
  [[nodiscard]] bool ok() const { return ok_; }

  // Encrypts or decrypts `data` in place, going on from the last call.
  void crypt(std::span<std::uint8_t> data);
  // Adds a relay payload (digest field zero) to the running digest and gives
  // the digest so far; a cell carries its first four bytes.
  [[nodiscard]] Digest digest_with(std::span<const std::uint8_t> payload);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  bool ok_ = false;
};

struct RelayMessage {
  std::uint8_t command = 0;
  std::uint16_t stream = 0;
  std::vector<std::uint8_t> data;  // at most kRelayBody bytes
  Digest digest{};                 // the running digest with this cell, which a circuit SENDME answers with
};

// A relay payload we send: its digest filled in from `forward`, then
// encrypted in place. False when the crypto failed.
[[nodiscard]] bool seal(RelayCrypto& forward, Payload payload);

// A relay payload the bridge sent, decrypted in place through `backward` and
// read; the refusal's reason otherwise.
[[nodiscard]] core::Expected<RelayMessage, std::string> open(RelayCrypto& backward, Payload payload);

} // namespace vorn::tor_directory::relay_cell
