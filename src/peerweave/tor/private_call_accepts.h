#pragma once

// The runtime's record of the private-call lanes that expect an incoming
// stream: set-up permits, so that at most 4 incoming private-call streams of
// the account are being set up at a time, and the receivers registered by the
// call code, keyed by the 25-byte salt that names a lane on the wire and held
// weakly (the call owns them). The private call transport decides what a
// receiver is and when it stops counting; the Tor layer only keeps the table
// with the runtime, so that a new runtime starts with an empty one.
//
// Thread-safety: the table is used under `mutex`, never across a wait; the
// permits may be taken from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "peerweave/tor/key_bytes.h"
#include "vorn/core/clock.h"
#include "vorn/core/semaphore.h"

namespace vorn::peerweave {

inline constexpr std::size_t kPrivateCallSaltBytes = 25;
inline constexpr std::size_t kPrivateCallSetupPermits = 4;
inline constexpr std::size_t kMaxPrivateCallReceivers = 8;

using PrivateCallSalt = std::array<std::uint8_t, kPrivateCallSaltBytes>;

struct PrivateCallSaltHash {
  [[nodiscard]] std::size_t operator()(const PrivateCallSalt& salt) const noexcept {
    return static_cast<std::size_t>(keyed_hash(salt));
  }
};

// One registered receiver, as the table sees it.
class PrivateCallReceiverEntry {
 public:
  virtual ~PrivateCallReceiverEntry() = default;
  // False once the entry may be pruned: it ended or ran out of time.
  [[nodiscard]] virtual bool alive(core::Clock::time_point now) const = 0;
};

struct PrivateCallAccepts {
  core::Semaphore setup_permits{kPrivateCallSetupPermits};
  std::mutex mutex;
  std::unordered_map<PrivateCallSalt, std::weak_ptr<PrivateCallReceiverEntry>, PrivateCallSaltHash> receivers;

  // Removes every entry whose receiver is gone or no longer alive. Call with
  // `mutex` held.
  void prune(core::Clock::time_point now) {
    std::erase_if(receivers, [now](const auto& entry) {
      auto receiver = entry.second.lock();
      return !receiver || !receiver->alive(now);
    });
  }
};

} // namespace vorn::peerweave
