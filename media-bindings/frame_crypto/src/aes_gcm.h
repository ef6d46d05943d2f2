#pragma once

// AES-128-GCM over OpenSSL as both of LiveKit's encrypted formats use it, media
// frames and data packets: a 16-byte tag, an IV of the caller's layout, and
// additional data where the format has some. Also the big-endian writer their
// IV layouts share.
//
// Thread-safety: one cipher context, so one thread at a time; the cryptors
// holding it serialise their calls.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::media_bindings::detail {

inline constexpr std::size_t kGcmTagLength = 16;

inline void put_u32_be(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

struct AesGcm {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* context = nullptr;

  AesGcm() = default;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm() {
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
  }

  // False when OpenSSL offers no AES-128-GCM.
  [[nodiscard]] bool init() {
    cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    context = EVP_CIPHER_CTX_new();
    return cipher != nullptr && context != nullptr;
  }

  // Writes ciphertext and tag to `out` after what it holds.
  [[nodiscard]] bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                          std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + plain.size() + kGcmTagLength);
    int written = 0;
    int final_written = 0;
    if (EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) != 1) return false;
    if (!aad.empty() &&
        EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
      return false;
    }
    if (!plain.empty() && EVP_EncryptUpdate(context, out.data() + start, &written, plain.data(),
                                            static_cast<int>(plain.size())) != 1) {
      return false;
    }
    if (EVP_EncryptFinal_ex(context, out.data() + start + plain.size(), &final_written) != 1) {
      return false;
    }
    return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength),
                               out.data() + start + plain.size()) == 1;
  }

  // Writes the plaintext to `out` after what it holds; false (and `out`
  // unchanged) when the tag does not match.
  [[nodiscard]] bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> tag, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + sealed.size());
    int written = 0;
    int final_written = 0;
    std::uint8_t tag_copy[kGcmTagLength];
    std::copy(tag.begin(), tag.end(), tag_copy);
    const bool ok =
        EVP_DecryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
        (aad.empty() ||
         EVP_DecryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (sealed.empty() || EVP_DecryptUpdate(context, out.data() + start, &written, sealed.data(),
                                             static_cast<int>(sealed.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength), tag_copy) == 1 &&
        EVP_DecryptFinal_ex(context, out.data() + start + sealed.size(), &final_written) == 1;
    if (!ok) out.resize(start);
    return ok;
  }
};

} // namespace vorn::media_bindings::detail
