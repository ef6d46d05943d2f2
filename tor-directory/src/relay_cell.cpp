/*
 * Encrypts outgoing relay cell payloads, decrypts incoming ones and checks the digest they carry.
 * A RelayCrypto holds the AES-CTR keystream and running SHA-1 of one direction, and both advance
 * with each payload, so cells must pass through once and in the order they were sent. seal()
 * hashes and then encrypts, open() does the reverse, and a failed library call clears ok_ for
 * good.
 */
#include "vorn/tor_directory/relay_cell.h"

#include <cstring>

#include <openssl/crypto.h>

namespace vorn::tor_directory::relay_cell {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Where a relay payload keeps its fields.
constexpr std::size_t kRecognizedAt = 1;
constexpr std::size_t kStreamAt = 3;
constexpr std::size_t kDigestAt = 5;
constexpr std::size_t kLengthAt = 9;
// Four bytes of the digest travel in the cell, at offsets 5 to 8, just before the length.
constexpr std::size_t kCarriedDigest = 4;

} // namespace

RelayCrypto::RelayCrypto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> seed)
    : cipher_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  const std::array<std::uint8_t, 16> iv{};
  // The init call takes no key length and reads 16 bytes, so the size is tested first.
  ok_ = cipher_ && digest_ && key.size() == 16 &&
        EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_DigestInit_ex(digest_.get(), EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(digest_.get(), seed.data(), seed.size()) == 1;
}

// Counter mode XORs a keystream into the data, so this one call both encrypts and decrypts, in
// place.
void RelayCrypto::crypt(std::span<std::uint8_t> data) {
  int out = 0;
  if (!ok_ || EVP_EncryptUpdate(cipher_.get(), data.data(), &out, data.data(), static_cast<int>(data.size())) != 1) {
    ok_ = false;
  }
}

// Adds the payload to the running digest and finalises a copy, because finalising digest_ itself
// would end it. The result covers the seed and all payloads so far.
Digest RelayCrypto::digest_with(std::span<const std::uint8_t> payload) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
  unsigned int size = 0;
  if (!ok_ || !copy || EVP_DigestUpdate(digest_.get(), payload.data(), payload.size()) != 1 ||
      EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), full.data(), &size) != 1) {
    ok_ = false;
    return out;
  }
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

bool seal(RelayCrypto& forward, Payload payload) {
  // The field cannot cover its own value, so it is hashed as zeros; open() clears it likewise.
  std::memset(payload.data() + kDigestAt, 0, kCarriedDigest);
  const auto digest = forward.digest_with(payload);
  std::memcpy(payload.data() + kDigestAt, digest.data(), kCarriedDigest);
  forward.crypt(payload);
  return forward.ok();
}

core::Expected<RelayMessage, std::string> open(RelayCrypto& backward, Payload payload) {
  backward.crypt(payload);
  std::array<std::uint8_t, kCarriedDigest> claimed{};
  std::memcpy(claimed.data(), payload.data() + kDigestAt, claimed.size());
  std::memset(payload.data() + kDigestAt, 0, claimed.size());
  const auto digest = backward.digest_with(payload);
  // By now keystream and digest have moved past this cell, so a rejected one cannot be tried again
  // with the same RelayCrypto.
  if (be16(payload.data() + kRecognizedAt) != 0 || CRYPTO_memcmp(claimed.data(), digest.data(), claimed.size()) != 0 ||
      !backward.ok()) {
    return core::unexpected(std::string("a relay cell from the bridge did not verify"));
  }
  const std::size_t length = be16(payload.data() + kLengthAt);
  // The length comes from the cell and bounds the copy below.
  if (length > kRelayBody) return core::unexpected(std::string("a relay cell from the bridge is too long"));
  RelayMessage message;
  message.command = payload[0];
  message.stream = be16(payload.data() + kStreamAt);
  message.data.assign(payload.begin() + kRelayHeader, payload.begin() + kRelayHeader + length);
  message.digest = digest;
  return message;
}

} // namespace vorn::tor_directory::relay_cell
