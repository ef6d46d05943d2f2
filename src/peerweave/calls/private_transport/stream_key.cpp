#include "peerweave/calls/private_transport/stream_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorn::peerweave {

void hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA256";
  // An empty salt or info is left out: OpenSSL takes no empty octet string.
  std::vector<OSSL_PARAM> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size())};
  if (!salt.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  const bool derived = context && EVP_KDF_derive(context, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  // Within HKDF's limit only a broken crypto library fails, and nothing may
  // go on with a key that was not derived.
  if (!derived) std::abort();
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> tag{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(),
           &length) == nullptr ||
      length != tag.size()) {
    std::abort();
  }
  return tag;
}

PrivateStreamRecord derive_private_stream_key(std::span<const std::uint8_t, 16> call_id,
                                              const DeviceKey& peer_device_key, std::uint8_t lane,
                                              std::span<const std::uint8_t, 32> session_key) {
  PrivateStreamRecord record;
  record.peer_device_key = peer_device_key;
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
