#include "peerweave/relay_frames/socket_registry.h"

#include <vector>

namespace vorn::peerweave {
namespace {

// Signals outside the registry lock: a woken task may take it at once.
void signal_closed(std::vector<RelaySocketEntry>& removed) {
  for (auto& entry : removed) entry.closed->send(true);
  removed.clear();
}

} // namespace

std::optional<RelaySocketEnds> RelaySocketRegistry::insert(
    const std::string& socket_id, bool lifeline,
    const std::function<bool(const std::map<std::string, RelaySocketEntry>&)>& admit) {
  auto [sender, receiver] = core::make_bounded_queue<std::string>(kRelayOutboundQueue);
  auto closed = std::make_shared<core::WatchSender<bool>>(false);
  RelaySocketEnds ends{std::move(receiver), closed->subscribe(), closed};
  std::lock_guard lock(mutex_);
  if (entries_.contains(socket_id) || !admit(entries_)) return std::nullopt;
  entries_.emplace(socket_id, RelaySocketEntry{std::move(sender), std::move(closed), lifeline});
  return ends;
}

std::optional<core::QueueSender<std::string>> RelaySocketRegistry::sender(const std::string& socket_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(socket_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.outbound;
}

bool RelaySocketRegistry::try_queue(const std::string& socket_id, std::string frame) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(socket_id);
  return it != entries_.end() && it->second.outbound.try_send(std::move(frame)).has_value();
}

void RelaySocketRegistry::close(const std::string& socket_id) {
  std::vector<RelaySocketEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(socket_id);
    if (it == entries_.end()) return;
    removed.push_back(std::move(it->second));
    entries_.erase(it);
  }
  signal_closed(removed);
}

void RelaySocketRegistry::remove_own(const std::string& socket_id,
                                     const std::shared_ptr<core::WatchSender<bool>>& identity) {
  std::vector<RelaySocketEntry> removed;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(socket_id);
  if (it != entries_.end() && it->second.closed == identity) {
    removed.push_back(std::move(it->second));
    entries_.erase(it);
  }
}

void RelaySocketRegistry::close_all() {
  std::vector<RelaySocketEntry> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) removed.push_back(std::move(entry));
    entries_.clear();
  }
  signal_closed(removed);
}

std::size_t RelaySocketRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RelaySocketRegistry& card_relay_registry() {
  static RelaySocketRegistry registry;
  return registry;
}

RelaySocketRegistry& mailbox_relay_registry() {
  static RelaySocketRegistry registry;
  return registry;
}

void close_relay_socket_registries() {
  card_relay_registry().close_all();
  mailbox_relay_registry().close_all();
}

} // namespace vorn::peerweave
