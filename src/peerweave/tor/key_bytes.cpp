#include "peerweave/tor/key_bytes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "vorn/core/hex.h"

namespace vorn::peerweave {
namespace {

[[nodiscard]] int hex_digit(char c, bool allow_upper) {
  return allow_upper ? core::hex_digit_value(c) : core::lower_hex_digit_value(c);
}

[[nodiscard]] bool decode_hex(std::string_view text, std::span<std::uint8_t> out, bool allow_upper) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i], allow_upper);
    const int low = hex_digit(text[2 * i + 1], allow_upper);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

// libsodium must be initialised before its random source or SipHash is used;
// sodium_init is safe to call from several threads and more than once. The
// onion links' entry points (configure, the holder's address) refuse with the
// library's reason before anything here runs without it
// (onion_libraries_missing), so the abort only guards a new caller's mistake.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

struct HashKey {
  std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
  HashKey() {
    ensure_sodium();
    randombytes_buf(bytes.data(), bytes.size());
  }
};

[[nodiscard]] const HashKey& process_hash_key() {
  static const HashKey key;
  return key;
}

} // namespace

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), process_hash_key().bytes.data());
  std::uint64_t value = 0;
  for (const auto b : out) value = (value << 8) | b;
  return value;
}

std::optional<std::array<std::uint8_t, kKeyBytes>> decode_lower_hex32(std::string_view text) {
  std::array<std::uint8_t, kKeyBytes> out{};
  if (!decode_hex(text, out, /*allow_upper=*/false)) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

bool decode_hex_any_case(std::string_view text, std::span<std::uint8_t> out) {
  return decode_hex(text, out, /*allow_upper=*/true);
}


void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

DeviceKey ed25519_public_key(const SecretSeed& seed) {
  ensure_sodium();
  DeviceKey public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return public_key;
}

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

} // namespace vorn::peerweave
