#pragma once

// The blocking decision of the mini browser's navigations: same-site
// navigations and paused sites pass, the rest asks the content-blocking
// engine through a 1500-entry decision cache (oldest evicted first).
//
// Thread-safety: every member has its own lock, held only for its own read or
// change; the engine is behind a read-write lock so many readers may ask it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorn/content_blocking/engine.h"

namespace vorn::mini_browser {

inline constexpr std::size_t kAdblockDecisionCapacity = 1500;
// The bytes of the cache's keys together: a page may navigate to addresses
// of megabytes, and 1500 of those would otherwise all be kept.
inline constexpr std::size_t kAdblockDecisionKeyBytes = 4 << 20;

// The host as the URL parser writes it, lower-cased, without one leading
// "www."; none for an address without a host.
[[nodiscard]] std::optional<std::string> site_key(std::string_view url);
// One host is the other or lies below it (compared by site keys).
[[nodiscard]] bool same_site(std::string_view a, std::string_view b);

class AdblockState {
 public:
  // Installs an engine (replacing any) or releases it (nullptr); both empty
  // the decision cache first.
  void install_engine(std::shared_ptr<const content_blocking::Engine> engine);
  [[nodiscard]] bool has_engine() const;
  [[nodiscard]] std::shared_ptr<const content_blocking::Engine> engine() const;

  [[nodiscard]] bool should_block(std::string_view url, std::string_view source, std::string_view type,
                                  bool top_level);
  [[nodiscard]] bool is_paused(std::string_view url) const;
  // Toggles the pause of the site of `url`; empties the decision cache.
  // Returns the new paused state, or none when the address has no site.
  std::optional<bool> toggle_paused(std::string_view url);
  void clear_decisions();
  // Every site runs blocked again.
  void clear_paused();
  [[nodiscard]] std::size_t decision_count() const;
  // The bytes of the cached keys.
  [[nodiscard]] std::size_t decision_bytes() const;

 private:
  mutable std::shared_mutex engine_lock_;
  std::shared_ptr<const content_blocking::Engine> engine_;
  mutable std::mutex decisions_lock_;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, bool, KeyHash, std::equal_to<>> decisions_;
  // Oldest first: views of the keys decisions_ holds (a node's key stays put
  // however the map rehashes), so each key's bytes are kept once.
  std::deque<std::string_view> order_;
  std::size_t key_bytes_ = 0;  // guarded by decisions_lock_
  mutable std::mutex paused_lock_;
  std::set<std::string> paused_sites_;
};

} // namespace vorn::mini_browser
