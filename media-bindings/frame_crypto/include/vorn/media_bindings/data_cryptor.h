#pragma once

// End-to-end encryption of data packets as LiveKit's clients do it: the
// packet's payload is sealed with AES-128-GCM under the sender's frame key
// (the same key provider, keys and ratchet window as its media), with a
// 12-byte IV sent beside it (4 random bytes, then a millisecond clock, then
// the clock less a send count) and no authenticated data; the key index
// travels with the packet.
//
// Thread-safety: every method may be called from any thread; packets are
// processed one at a time. No method derives keys.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings {

struct SealedData {
  std::vector<std::uint8_t> iv;     // 12 bytes
  std::uint32_t key_index = 0;
  std::vector<std::uint8_t> value;  // ciphertext, then the 16-byte tag
};

class DataCryptor {
 public:
  [[nodiscard]] static core::Expected<std::unique_ptr<DataCryptor>, std::string> create(
      std::shared_ptr<KeyProvider> provider);
  ~DataCryptor();
  DataCryptor(const DataCryptor&) = delete;
  DataCryptor& operator=(const DataCryptor&) = delete;

  // Seals `plain` under `identity`'s key at `key_index`; fails without one.
  [[nodiscard]] core::Expected<SealedData, std::string> encrypt(std::string_view identity, std::uint8_t key_index,
                                                                std::span<const std::uint8_t> plain);
  // Opens a packet from `identity`, trying the ratchet steps its key has as
  // frames do (and having the window derived when none opened it); fails
  // with the reason.
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> decrypt(std::string_view identity,
                                                                               const SealedData& sealed);

 private:
  struct Cipher;
  DataCryptor(std::shared_ptr<KeyProvider> provider, std::unique_ptr<Cipher> cipher);

  const std::shared_ptr<KeyProvider> provider_;
  std::mutex mutex_;
  std::unique_ptr<Cipher> cipher_;
  std::uint32_t send_count_ = 0;
};

} // namespace vorn::media_bindings
