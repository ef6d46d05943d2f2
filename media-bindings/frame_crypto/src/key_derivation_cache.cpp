#include "vorn/media_bindings/key_derivation_cache.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "key_derivation.h"

namespace vorn::media_bindings {

namespace {

using Bytes = std::vector<std::uint8_t>;

bool same(const Bytes& kept, std::span<const std::uint8_t> given) {
  return kept.size() == given.size() && CRYPTO_memcmp(kept.data(), given.data(), kept.size()) == 0;
}

// A copy of key material that wipes itself.
struct Secret {
  Bytes bytes;
  explicit Secret(std::span<const std::uint8_t> from) : bytes(from.begin(), from.end()) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

} // namespace

struct KeyDerivationCache::Entry {
  Bytes salt;
  Bytes material;
  Chain chain;
  ~Entry() { OPENSSL_cleanse(material.data(), material.size()); }
};

KeyDerivationCache::KeyDerivationCache(DerivationRunner runner, std::function<void()> on_derivation)
    : runner_(std::move(runner)), on_derivation_(std::move(on_derivation)) {}

// The entries' futures of derivations on their own threads wait for them here.
KeyDerivationCache::~KeyDerivationCache() = default;

KeyDerivationCache::Found KeyDerivationCache::find_or_start(std::span<const std::uint8_t> material,
                                                             std::span<const std::uint8_t> salt, bool ahead) {
  const std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (same(entry->salt, salt) && same(entry->material, material)) return {entry->chain, nullptr};
  }
  auto entry = std::make_unique<Entry>();
  entry->salt.assign(salt.begin(), salt.end());
  entry->material.assign(material.begin(), material.end());
  Found found;
  if (!ahead || runner_) {
    found.promise = std::make_shared<Promise>();
    entry->chain = found.promise->get_future().share();
  }
  if (ahead) {
    // The task owns copies of what it derives from, so it may outlive the cache.
    auto derive = [count = on_derivation_, key = std::make_shared<Secret>(material),
                   salt_copy = entry->salt]() -> std::shared_ptr<const KeyChain> {
      if (count) count();
      return detail::derive_chain(key->bytes, salt_copy, 0);
    };
    if (runner_) {
      runner_([promise = std::move(found.promise), derive = std::move(derive)] { promise->set_value(derive()); });
    } else {
      entry->chain = std::async(std::launch::async, std::move(derive)).share();
    }
  }
  found.chain = entry->chain;
  entries_.push_back(std::move(entry));
  return found;
}

void KeyDerivationCache::forget(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt) {
  forget_if([&](const Entry& entry) { return same(entry.salt, salt) && same(entry.material, material); });
}

void KeyDerivationCache::forget_all_except(std::span<const std::uint8_t> material,
                                           std::span<const std::uint8_t> salt) {
  forget_if([&](const Entry& entry) {
    return material.empty() || !same(entry.salt, salt) || !same(entry.material, material);
  });
}

void KeyDerivationCache::forget_if(const std::function<bool(const Entry&)>& forgotten_one) {
  std::vector<std::unique_ptr<Entry>> forgotten;
  {
    const std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (forgotten_one(*entry)) forgotten.push_back(std::move(entry));
    }
    std::erase(entries_, nullptr);
  }
  // Destroyed here: each wipes its material, and a derivation on a thread of
  // its own is waited for without the lock held.
  forgotten.clear();
}

std::size_t KeyDerivationCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void KeyDerivationCache::prepare(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt) {
  if (material.empty()) return;
  (void)find_or_start(material, salt, true);
}

std::shared_ptr<const KeyChain> KeyDerivationCache::chain(std::span<const std::uint8_t> material,
                                                          std::span<const std::uint8_t> salt) {
  if (material.empty()) return nullptr;
  // A second round only after a runner dropped a derivation started ahead.
  for (int round = 0; round < 2; ++round) {
    auto found = find_or_start(material, salt, false);
    if (found.promise) {
      // Nobody derives this key yet: the caller does, and whoever asks
      // meanwhile waits for the same result.
      if (on_derivation_) on_derivation_();
      found.promise->set_value(detail::derive_chain(material, salt, 0));
    }
    try {
      auto chain = found.chain.get();
      if (!chain) forget(material, salt);
      return chain;
    } catch (const std::future_error&) {
      forget(material, salt);
    }
  }
  return nullptr;
}

} // namespace vorn::media_bindings
