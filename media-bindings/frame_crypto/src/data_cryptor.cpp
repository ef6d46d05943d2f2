#include "vorn/media_bindings/data_cryptor.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace vorn::media_bindings {

namespace {

constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::uint32_t kSendCountModulus = 0xffff;

void put_u32_be(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

} // namespace

struct DataCryptor::Cipher {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* context = nullptr;

  ~Cipher() {
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
  }

  [[nodiscard]] bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
    out.assign(plain.size() + kTagLength, 0);
    int written = 0;
    return EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
           (plain.empty() ||
            EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1) &&
           EVP_EncryptFinal_ex(context, out.data() + plain.size(), &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                               out.data() + plain.size()) == 1;
  }

  [[nodiscard]] bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out) {
    const std::size_t length = sealed.size() - kTagLength;
    out.assign(length, 0);
    std::uint8_t tag[kTagLength];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag);
    int written = 0;
    const bool ok =
        EVP_DecryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
        (length == 0 ||
         EVP_DecryptUpdate(context, out.data(), &written, sealed.data(), static_cast<int>(length)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) == 1 &&
        EVP_DecryptFinal_ex(context, out.data() + length, &written) == 1;
    if (!ok) out.clear();
    return ok;
  }
};

core::Expected<std::unique_ptr<DataCryptor>, std::string> DataCryptor::create(std::shared_ptr<KeyProvider> provider) {
  if (!provider) return core::unexpected(std::string("a data cryptor needs a key provider"));
  auto cipher = std::make_unique<Cipher>();
  cipher->cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  cipher->context = EVP_CIPHER_CTX_new();
  if (cipher->cipher == nullptr || cipher->context == nullptr) {
    return core::unexpected(std::string("AES-128-GCM is not available"));
  }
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
  if (!cipher_->seal(key.chain->steps.front().frame_key, sealed.iv, plain, sealed.value)) {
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
      if (!cipher_->open(key.chain->steps[step].frame_key, sealed.iv, sealed.value, plain)) continue;
      provider_->report_decrypted(identity, index, key.chain, static_cast<int>(step));
      return plain;
    }
  }
  provider_->report_failed(identity, index, key.chain);
  return core::unexpected(std::string("no key of the window opens the packet"));
}

} // namespace vorn::media_bindings
