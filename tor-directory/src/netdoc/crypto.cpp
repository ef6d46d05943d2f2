/*
 * Wraps OpenSSL for the fixed-size digests and RSA signature checks used on directory documents.
 * RsaPublicKey::from_der builds a key together with its fingerprint, and verify() recovers the
 * signed bytes and compares them with a digest the caller has computed.
 */
#include "vorn/tor_directory/netdoc/crypto.h"

#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vorn::tor_directory::netdoc {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest_of(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // N must be the digest size of md; a mismatch or a failed hash ends the process, so callers have
  // no error to handle.
  if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 || length != N) std::abort();
  return out;
}

} // namespace

Sha1Digest sha1(std::string_view bytes) { return digest_of<20>(EVP_sha1(), bytes.data(), bytes.size()); }
Sha1Digest sha1(std::span<const std::uint8_t> bytes) { return digest_of<20>(EVP_sha1(), bytes.data(), bytes.size()); }
Sha256Digest sha256(std::string_view bytes) { return digest_of<32>(EVP_sha256(), bytes.data(), bytes.size()); }

struct RsaPublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::optional<RsaPublicKey> RsaPublicKey::from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return std::nullopt;
  // Key owns pkey from here on, so the early return below frees it too.
  auto key = std::make_shared<Key>();
  key->pkey = pkey;
  // Trailing bytes after the key are not part of a well-formed object.
  if (p != der.data() + der.size()) return std::nullopt;
  RsaPublicKey out;
  out.key_ = std::move(key);
  // The fingerprint is the SHA-1 of the DER bytes exactly as they were given.
  out.fingerprint_ = sha1(der);
  return out;
}

unsigned RsaPublicKey::bits() const { return static_cast<unsigned>(EVP_PKEY_get_bits(key_->pkey)); }

bool RsaPublicKey::verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  if (ctx == nullptr) return false;
  bool ok = false;
  std::vector<std::uint8_t> recovered(static_cast<std::size_t>(EVP_PKEY_get_size(key_->pkey)));
  std::size_t length = recovered.size();
  // Tor signs the bare digest without the usual algorithm prefix, so the padded content is
  // recovered and compared directly.
  if (EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_verify_recover(ctx, recovered.data(), &length, signature.data(), signature.size()) == 1) {
    // Lengths are compared first, which keeps the comparison inside both buffers.
    ok = length == digest.size() && CRYPTO_memcmp(recovered.data(), digest.data(), length) == 0;
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

} // namespace vorn::tor_directory::netdoc
