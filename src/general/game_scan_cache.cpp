#include "general/game_scan_cache.h"

#include <vorn/core/clock.h>

namespace vorn {

GameScanCache::GameScanCache(const core::Clock& clock) : clock_(clock) {}

std::optional<std::vector<RegisteredApp>> GameScanCache::fresh() const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - entry_->stored_at);
  if (age >= kGameScanCacheLifetime) return std::nullopt;
  return entry_->games;
}

void GameScanCache::store(std::vector<RegisteredApp> games) {
  auto now = clock_.now();
  std::lock_guard lock(mutex_);
  entry_ = Entry{std::move(games), now};
}

void GameScanCache::release() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

GameScanCache& game_scan_cache() {
  static const core::SteadyClock clock;
  static GameScanCache cache(clock);
  return cache;
}

} // namespace vorn
