/*
 * Derives a lane's stream key, then makes and compares the proofs built on it. Both devices must
 * supply identical call identifier, lane and session key bytes, or their proofs will not match.
 * The peer's device key is only carried in the record and does not enter the derivation.
 */
#include "peerweave/calls/private_transport/stream_key.h"

#include <openssl/crypto.h>


#include <string>
#include <vector>

namespace vorn::peerweave {

PrivateStreamRecord derive_private_stream_key(std::span<const std::uint8_t, 16> call_id,
                                              const DeviceKey& peer_device_key, std::uint8_t lane,
                                              std::span<const std::uint8_t, 32> session_key) {
  PrivateStreamRecord record;
  record.peer_device_key = peer_device_key;
  // Fills all 25 bytes: 0 to 7 the prefix, 8 to 23 the call identifier, 24 the lane.
  std::copy(kPrivateStreamSaltPrefix.begin(), kPrivateStreamSaltPrefix.end(), record.salt.begin());
  std::copy(call_id.begin(), call_id.end(), record.salt.begin() + kPrivateStreamSaltPrefix.size());
  record.salt.back() = lane;
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kPrivateStreamKeyInfo.data()),
                              kPrivateStreamKeyInfo.size());
  hkdf_sha256(session_key, record.salt, info, record.stream_key);
  return record;
}

PrivateStreamProof private_stream_proof(const PrivateStreamRecord& record, PrivateStreamLabel label,
                                        const PrivateStreamChallenge& challenge) {
  // The label keeps the directions apart: a caller proof echoed back fails as a receiver proof.
  const std::string_view text = label == PrivateStreamLabel::caller ? "caller" : "receiver";
  std::vector<std::uint8_t> message(text.begin(), text.end());
  message.insert(message.end(), record.salt.begin(), record.salt.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return hmac_sha256(record.stream_key, message);
}

bool private_stream_proofs_equal(const PrivateStreamProof& a, const PrivateStreamProof& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace vorn::peerweave
