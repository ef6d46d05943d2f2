// libsodium loaded by the first signature, key or random draw, not at start.
//
// Update checks, the onion links, direct links and private calls use it, none
// of them before the page's handshake; linked the ordinary way it would be
// mapped and relocated at every start. The functions the host calls are
// defined here and forward to libsodium.so.23, opened on the first call.
//
// Without the library each call fails the way libsodium's own would: -1 for
// the functions that answer 0 on success (so a signature never verifies),
// 0 for crypto_core_ed25519_is_valid_point. Two functions without a result
// keep their promise without it: sodium_memzero still clears (explicit_bzero)
// and randombytes_buf still fills its buffer from the kernel's random source,
// so no key is ever made of the bytes that happened to be there.

#include <sodium.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/core/library_reasons.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "signatures and keys";
constexpr int kFailed = -1;

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library sodium(kUser, "libsodium.so.23");
  return sodium;
}

// The kernel's random source (what libsodium itself reads on Linux).
void kernel_random(void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No random source at all: no key may be made.
      std::abort();
    }
    at += got;
    size -= static_cast<size_t>(got);
  }
}

} // namespace

#define VORN_FORWARD(failed, result, name, params, args) \
  VORN_ON_DEMAND(library(), nullptr, failed, result, name, params, args)

VORN_FORWARD(kFailed, int, sodium_init, (void), ())
VORN_FORWARD(::explicit_bzero(pnt, len), void, sodium_memzero, (void* const pnt, const size_t len), (pnt, len))
VORN_FORWARD(kernel_random(buf, size), void, randombytes_buf, (void* const buf, const size_t size), (buf, size))
VORN_FORWARD(kFailed, int, crypto_hash_sha256, (unsigned char* out, const unsigned char* in, unsigned long long inlen),
             (out, in, inlen))
VORN_FORWARD(kFailed, int, crypto_generichash,
             (unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
              const unsigned char* key, size_t keylen),
             (out, outlen, in, inlen, key, keylen))
VORN_FORWARD(kFailed, int, crypto_shorthash, (unsigned char* out, const unsigned char* in, unsigned long long inlen,
                                              const unsigned char* k),
             (out, in, inlen, k))
VORN_FORWARD(kFailed, int, crypto_sign_seed_keypair, (unsigned char* pk, unsigned char* sk, const unsigned char* seed),
             (pk, sk, seed))
VORN_FORWARD(kFailed, int, crypto_sign_keypair, (unsigned char* pk, unsigned char* sk), (pk, sk))
VORN_FORWARD(kFailed, int, crypto_sign_detached,
             (unsigned char* sig, unsigned long long* siglen_p, const unsigned char* m, unsigned long long mlen,
              const unsigned char* sk),
             (sig, siglen_p, m, mlen, sk))
VORN_FORWARD(kFailed, int, crypto_sign_verify_detached,
             (const unsigned char* sig, const unsigned char* m, unsigned long long mlen, const unsigned char* pk),
             (sig, m, mlen, pk))
VORN_FORWARD(kFailed, int, crypto_core_ed25519_add, (unsigned char* r, const unsigned char* p, const unsigned char* q),
             (r, p, q))
VORN_FORWARD(0, int, crypto_core_ed25519_is_valid_point, (const unsigned char* p), (p))

#undef VORN_FORWARD

std::string vorn::core::sodium_unavailable_reason() { return library().failure(); }
