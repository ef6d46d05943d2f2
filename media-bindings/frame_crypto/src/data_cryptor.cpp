#include "vorn/media_bindings/data_cryptor.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "aes_gcm.h"

namespace vorn::media_bindings {

namespace {

constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = detail::kGcmTagLength;
constexpr std::uint32_t kSendCountModulus = 0xffff;

using detail::put_u32_be;

} // namespace

struct DataCryptor::Cipher : detail::AesGcm {};

core::Expected<std::unique_ptr<DataCryptor>, std::string> DataCryptor::create(std::shared_ptr<KeyProvider> provider) {
  if (!provider) return core::unexpected(std::string("a data cryptor needs a key provider"));
  auto cipher = std::make_unique<Cipher>();
  if (!cipher->init()) return core::unexpected(std::string("AES-128-GCM is not available"));
  return std::unique_ptr<DataCryptor>(new DataCryptor(std::move(provider), std::move(cipher)));
}

DataCryptor::DataCryptor(std::shared_ptr<KeyProvider> provider, std::unique_ptr<Cipher> cipher)
    : provider_(std::move(provider)), cipher_(std::move(cipher)) {}

DataCryptor::~DataCryptor() = default;

core::Expected<SealedData, std::string> DataCryptor::encrypt(std::string_view identity, std::uint8_t key_index,
                                                             std::span<const std::uint8_t> plain) {
  const KeySnapshot key = provider_->key(identity, key_index);
  if (!key.chain) return core::unexpected(std::string("no key to encrypt with"));
  SealedData sealed;
  sealed.key_index = key_index;
  sealed.iv.resize(kIvLength);
  std::uint32_t random = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
    return core::unexpected(std::string("no random bytes for the IV"));
  }
  const auto now = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const std::lock_guard lock(mutex_);
  put_u32_be(sealed.iv.data(), random);
  put_u32_be(sealed.iv.data() + 4, now);
  put_u32_be(sealed.iv.data() + 8, now - send_count_++ % kSendCountModulus);
  if (!cipher_->seal(key.chain->steps.front().frame_key, sealed.iv, {}, plain, sealed.value)) {
    return core::unexpected(std::string("encryption failed"));
  }
  return sealed;
}

core::Expected<std::vector<std::uint8_t>, std::string> DataCryptor::decrypt(std::string_view identity,
                                                                            const SealedData& sealed) {
  if (sealed.iv.size() != kIvLength) return core::unexpected(std::string("the IV is not 12 bytes"));
  if (sealed.value.size() < kTagLength) return core::unexpected(std::string("the packet is shorter than its tag"));
  if (sealed.key_index >= static_cast<std::uint32_t>(provider_->options().key_ring_size)) {
    return core::unexpected(std::string("the key index is outside the key ring"));
  }
  const int index = static_cast<int>(sealed.key_index);
  const KeySnapshot key = provider_->key(identity, index);
  if (!key.chain) return core::unexpected(std::string("no key for the sender"));
  if (!key.valid) return core::unexpected(std::string("the sender's key was given up"));
  const std::size_t tries = std::min(key.chain->steps.size(),
                                     static_cast<std::size_t>(provider_->options().ratchet_window_size) + 1);
  std::vector<std::uint8_t> plain;
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t step = 0; step < tries; ++step) {
      const std::span<const std::uint8_t> value(sealed.value);
      if (!cipher_->open(key.chain->steps[step].frame_key, sealed.iv, {}, value.first(value.size() - kTagLength),
                         value.last(kTagLength), plain)) {
        continue;
      }
      provider_->report_decrypted(identity, index, key.chain, static_cast<int>(step));
      return plain;
    }
  }
  provider_->report_failed(identity, index, key.chain);
  return core::unexpected(std::string("no key of the window opens the packet"));
}

} // namespace vorn::media_bindings
