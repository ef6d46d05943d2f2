#pragma once

// The registries of open mailbox and card relay sockets: socket id to the
// sending ends of the socket's outbound queue and close signal. The open
// commands insert, the close commands and the socket tasks remove, and the
// Tor layer empties both (stop, reconfigure, secret clear, page load), each
// removed socket's close signal turning true.
//
// An entry's identity is its close signal: a task removes only the entry that
// still holds its own, so a socket reopened under the same id at once is
// never removed by the older task.
//
// Thread-safety: any thread; the mutex is held only for short steps and never
// across a wait.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/core/bounded_queue.h"
#include "vorn/core/watch.h"

namespace vorn::peerweave {

inline constexpr std::size_t kRelayOutboundQueue = 8;

struct RelaySocketEntry {
  core::QueueSender<std::string> outbound;
  std::shared_ptr<core::WatchSender<bool>> closed;
  bool lifeline = false;
};

// What a task keeps of its registration.
struct RelaySocketEnds {
  core::QueueReceiver<std::string> outbound;
  core::WatchReceiver<bool> closed;
  std::shared_ptr<core::WatchSender<bool>> identity;
};

class RelaySocketRegistry {
 public:
  // Registers `socket_id` unless it is present or `admit` refuses the
  // current entries; the ends go to the socket's task.
  [[nodiscard]] std::optional<RelaySocketEnds> insert(
      const std::string& socket_id, bool lifeline,
      const std::function<bool(const std::map<std::string, RelaySocketEntry>&)>& admit);
  // A second sending end of the socket's queue; none when no socket has the id.
  [[nodiscard]] std::optional<core::QueueSender<std::string>> sender(const std::string& socket_id);
  // Queues without waiting; false when absent, full or ended.
  [[nodiscard]] bool try_queue(const std::string& socket_id, std::string frame);
  // Removes the entry and sets its close signal; nothing when absent.
  void close(const std::string& socket_id);
  // Removes the entry only while it still holds `identity`.
  void remove_own(const std::string& socket_id, const std::shared_ptr<core::WatchSender<bool>>& identity);
  // Removes every entry and sets each close signal.
  void close_all();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RelaySocketEntry> entries_;
};

[[nodiscard]] RelaySocketRegistry& card_relay_registry();
[[nodiscard]] RelaySocketRegistry& mailbox_relay_registry();

// Empties the card registry, then the mailbox registry.
void close_relay_socket_registries();

} // namespace vorn::peerweave
