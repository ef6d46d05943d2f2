#pragma once

// Derived keys kept for as long as their owner lives, one per key material
// and salt. A key's derivation is the same every time the key is set (it
// depends on nothing else), and it takes tens of milliseconds, so whoever
// owns the key providers of a process keeps one of these and hands it to
// each provider: a key set again is not derived again, and a key known
// before it is needed can be derived ahead, away from the caller.
//
// Only the key's own chain (its frame key, no ratchet steps) is kept; the
// ratchet steps stay each provider's own. A key is kept until its owner
// forgets it (a room left) or the cache goes: its material is wiped then, and
// its chain once the chain's last user lets go.
//
// Thread-safety: every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings {

class KeyDerivationCache {
 public:
  // `runner` runs derivations started ahead (without one, each runs on a
  // thread of its own, waited for when the cache is destroyed);
  // `on_derivation` is called once for every derivation the cache makes.
  explicit KeyDerivationCache(DerivationRunner runner = {}, std::function<void()> on_derivation = {});
  ~KeyDerivationCache();
  KeyDerivationCache(const KeyDerivationCache&) = delete;
  KeyDerivationCache& operator=(const KeyDerivationCache&) = delete;

  // Starts deriving the key in the background unless it is known or being
  // derived already. Empty material is ignored.
  void prepare(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt);

  // The key's chain: the one kept, the one being derived once it is done, or
  // one derived now on the caller's thread. Null on an OpenSSL failure (and
  // nothing is kept then, so the next call tries again).
  [[nodiscard]] std::shared_ptr<const KeyChain> chain(std::span<const std::uint8_t> material,
                                                      std::span<const std::uint8_t> salt);

  // Forgets every key but `material` under `salt` (every key when `material`
  // is empty). A derivation under way still answers whoever waits for it, and
  // its result is not kept. Waits for a forgotten derivation that runs on a
  // thread of the cache's own, outside the cache's lock.
  void forget_all_except(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt);
  // How many keys are kept or being derived.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry;
  using Chain = std::shared_future<std::shared_ptr<const KeyChain>>;
  using Promise = std::promise<std::shared_ptr<const KeyChain>>;
  struct Found {
    Chain chain;
    // Set: the entry is new and the caller derives it and keeps the promise.
    std::shared_ptr<Promise> promise;
  };

  // The key's entry, made when missing; `ahead` starts its derivation in the
  // background, otherwise the caller is handed the promise to derive it.
  [[nodiscard]] Found find_or_start(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt,
                                    bool ahead);
  void forget(std::span<const std::uint8_t> material, std::span<const std::uint8_t> salt);
  // Takes the entries the predicate picks out under the lock and destroys
  // them after it.
  void forget_if(const std::function<bool(const Entry&)>& forgotten_one);

  const DerivationRunner runner_;
  const std::function<void()> on_derivation_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

} // namespace vorn::media_bindings
