#pragma once

// The running-games cache: the last process scan's result and when it was
// stored. A filled cache younger than 10 s answers `get_running_games`; it
// never expires by itself and is emptied only by a release (the
// `release_game_scan_cache` command, any change of the application lists,
// start-up). Any thread; one mutex guards the content and is held only to
// test, copy, store or release.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "general/app_entry.h"

namespace vorn::core {
class Clock;
} // namespace vorn::core

namespace vorn {

inline constexpr std::chrono::seconds kGameScanCacheLifetime{10};

class GameScanCache {
 public:
  explicit GameScanCache(const core::Clock& clock);

  // A copy of the stored result when fewer than 10 whole seconds old.
  [[nodiscard]] std::optional<std::vector<RegisteredApp>> fresh() const;
  // Replaces the content, stamped with the clock's current time.
  void store(std::vector<RegisteredApp> games);
  void release();

 private:
  struct Entry {
    std::vector<RegisteredApp> games;
    std::chrono::steady_clock::time_point stored_at;
  };

  const core::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
};

// The process-wide cache on the monotonic clock.
[[nodiscard]] GameScanCache& game_scan_cache();

} // namespace vorn
