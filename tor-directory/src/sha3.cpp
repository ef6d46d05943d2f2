/*
 * Computes SHA3-256 through OpenSSL, either in one call or piece by piece with a hasher that can
 * be copied midway.
 */
#include "vorn/tor_directory/sha3.h"

#include <cstdlib>
#include <new>

#include <openssl/evp.h>

namespace vorn::tor_directory {

// Owns one EVP_MD_CTX. Copying clones the hash state, as a shared pointer value would be freed
// twice.
struct Sha3_256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha3_256(), nullptr) != 1) throw std::bad_alloc();
  }
  Ctx(const Ctx& other) : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_MD_CTX_copy_ex(md, other.md) != 1) throw std::bad_alloc();
  }
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha3_256::Sha3_256() : ctx_(std::make_unique<Ctx>()) {}
Sha3_256::Sha3_256(const Sha3_256& other) : ctx_(std::make_unique<Ctx>(*other.ctx_)) {}
Sha3_256& Sha3_256::operator=(const Sha3_256& other) {
  // The new state is built before the old one is released, so an exception leaves this object
  // unchanged.
  if (this != &other) ctx_ = std::make_unique<Ctx>(*other.ctx_);
  return *this;
}
// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha3_256::~Sha3_256() = default;

void Sha3_256::update(std::string_view bytes) {
  // A digest update only fails on a broken context, which we never build.
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha3Digest Sha3_256::digest() const {
  // Finalising a copy keeps ctx_ open: after "a" and digest(), adding "b" still leads to the hash
  // of "ab".
  Ctx copy(*ctx_);
  Sha3Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.md, out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

Sha3Digest sha3_256(std::string_view bytes) {
  Sha3_256 hasher;
  hasher.update(bytes);
  return hasher.digest();
}

} // namespace vorn::tor_directory
