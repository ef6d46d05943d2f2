// PBKDF2-HMAC-SHA-256 with the HMAC's keyed states hashed once per call: each
// round is then two single-block SHA-256 compressions on OpenSSL's block
// function (SHA-NI where the CPU has it, its own assembly where not), instead
// of two full HMACs with their key set-up, context copies and padding passes.
// The output is PBKDF2's own, byte for byte: peers derive the same keys.

// The block function is the fastest SHA-256 OpenSSL exposes; its
// deprecation is about the whole-message API, which the EVP calls replace.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "key_derivation.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace vorn::media_bindings::detail {

namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;       // 64
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;  // 32

using Digest = std::array<std::uint8_t, kDigest>;

void store_state(const SHA256_CTX& ctx, std::uint8_t* out) {
  for (std::size_t i = 0; i < 8; ++i) {
    const auto word = ctx.h[i];
    out[4 * i] = static_cast<std::uint8_t>(word >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(word >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(word >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(word);
  }
}

// A 32-byte message after one keyed block: the digest in the first half,
// SHA-256's padding and the bit length of 64 + 32 bytes behind it.
std::array<std::uint8_t, kBlock> padded_digest_block() {
  std::array<std::uint8_t, kBlock> block{};
  block[kDigest] = 0x80;
  constexpr std::uint32_t bits = (kBlock + kDigest) * 8;
  block[kBlock - 2] = static_cast<std::uint8_t>(bits >> 8);
  block[kBlock - 1] = static_cast<std::uint8_t>(bits);
  return block;
}

struct Wipe {
  void* data;
  std::size_t size;
  ~Wipe() { OPENSSL_cleanse(data, size); }
};

} // namespace

bool pbkdf2_sha256_into(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t rounds, std::span<std::uint8_t> out) {
  if (rounds == 0) return false;
  // HMAC's key: the password, or its digest when longer than a block.
  std::array<std::uint8_t, kBlock> key{};
  const Wipe wipe_key{key.data(), key.size()};
  if (password.size() > kBlock) {
    if (SHA256(password.data(), password.size(), key.data()) == nullptr) return false;
  } else if (!password.empty()) {
    std::memcpy(key.data(), password.data(), password.size());
  }
  SHA256_CTX inner, outer;
  const Wipe wipe_inner{&inner, sizeof inner};
  const Wipe wipe_outer{&outer, sizeof outer};
  {
    std::array<std::uint8_t, kBlock> pad;
    const Wipe wipe_pad{pad.data(), pad.size()};
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    if (SHA256_Init(&inner) != 1 || SHA256_Update(&inner, pad.data(), pad.size()) != 1) return false;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
    if (SHA256_Init(&outer) != 1 || SHA256_Update(&outer, pad.data(), pad.size()) != 1) return false;
  }

  auto inner_block = padded_digest_block();
  auto outer_block = padded_digest_block();
  Digest u{}, t{};
  SHA256_CTX ctx;
  const Wipe wipe_blocks[] = {{inner_block.data(), inner_block.size()},
                              {outer_block.data(), outer_block.size()},
                              {u.data(), u.size()},
                              {t.data(), t.size()},
                              {&ctx, sizeof ctx}};

  std::uint32_t index = 0;
  for (std::size_t done = 0; done < out.size(); done += kDigest) {
    ++index;
    // U1 = HMAC(password, salt || INT(index)): the salt has any length.
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                     static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    ctx = inner;
    if (SHA256_Update(&ctx, salt.data(), salt.size()) != 1 || SHA256_Update(&ctx, counter, sizeof counter) != 1 ||
        SHA256_Final(outer_block.data(), &ctx) != 1) {
      return false;
    }
    ctx = outer;
    if (SHA256_Update(&ctx, outer_block.data(), kDigest) != 1 || SHA256_Final(u.data(), &ctx) != 1) return false;
    t = u;
    // Un = HMAC(password, Un-1): one compression from each keyed state.
    for (std::uint32_t round = 1; round < rounds; ++round) {
      std::memcpy(inner_block.data(), u.data(), kDigest);
      ctx = inner;
      SHA256_Transform(&ctx, inner_block.data());
      store_state(ctx, outer_block.data());
      ctx = outer;
      SHA256_Transform(&ctx, outer_block.data());
      store_state(ctx, u.data());
      for (std::size_t i = 0; i < kDigest; ++i) t[i] ^= u[i];
    }
    std::memcpy(out.data() + done, t.data(), std::min(kDigest, out.size() - done));
  }
  return true;
}

} // namespace vorn::media_bindings::detail
