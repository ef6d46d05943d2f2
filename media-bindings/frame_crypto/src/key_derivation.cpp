#include "key_derivation.h"

#include <openssl/crypto.h>

namespace vorn::media_bindings {

KeyChain::~KeyChain() {
  for (auto& step : steps) {
    OPENSSL_cleanse(step.material.data(), step.material.size());
    OPENSSL_cleanse(step.frame_key.data(), step.frame_key.size());
  }
}

} // namespace vorn::media_bindings

namespace vorn::media_bindings::detail {

std::vector<std::uint8_t> pbkdf2_sha256(std::span<const std::uint8_t> material,
                                        std::span<const std::uint8_t> salt, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  if (!pbkdf2_sha256_into(material, salt, kPbkdf2Rounds, out)) return {};
  return out;
}

namespace {

[[nodiscard]] bool append_step(KeyChain& chain, std::vector<std::uint8_t> material,
                               std::span<const std::uint8_t> salt) {
  auto frame_key = pbkdf2_sha256(material, salt, kFrameKeyLength);
  if (frame_key.empty()) return false;
  chain.steps.push_back(DerivedKey{std::move(material), std::move(frame_key)});
  return true;
}

[[nodiscard]] bool extend(KeyChain& chain, std::span<const std::uint8_t> salt, int window) {
  while (chain.steps.size() < static_cast<std::size_t>(window) + 1) {
    auto next = pbkdf2_sha256(chain.steps.back().material, salt, kRatchetedKeyLength);
    if (next.empty() || !append_step(chain, std::move(next), salt)) return false;
  }
  return true;
}

} // namespace

std::shared_ptr<const KeyChain> derive_chain(std::span<const std::uint8_t> material,
                                             std::span<const std::uint8_t> salt, int window) {
  auto chain = std::make_shared<KeyChain>();
  if (!append_step(*chain, {material.begin(), material.end()}, salt)) return nullptr;
  if (!extend(*chain, salt, window)) return nullptr;
  return chain;
}

std::shared_ptr<const KeyChain> advance_chain(const KeyChain& chain, int steps,
                                              std::span<const std::uint8_t> salt, int window) {
  auto next = std::make_shared<KeyChain>();
  // Past the end of the chain the steps are derived one by one from its last key.
  const std::size_t kept = std::min(chain.steps.size() - 1, static_cast<std::size_t>(steps));
  next->steps.assign(chain.steps.begin() + static_cast<std::ptrdiff_t>(kept), chain.steps.end());
  for (std::size_t done = kept; done < static_cast<std::size_t>(steps); ++done) {
    auto material = pbkdf2_sha256(next->steps.back().material, salt, kRatchetedKeyLength);
    if (material.empty()) return nullptr;
    next->steps.clear();
    if (!append_step(*next, std::move(material), salt)) return nullptr;
  }
  if (!extend(*next, salt, window)) return nullptr;
  return next;
}

} // namespace vorn::media_bindings::detail
