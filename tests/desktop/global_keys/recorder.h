#pragma once

// Records the voice key events a sink receives, and waits for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/global_keys/engine.h"

namespace vorn::global_keys {

class EventRecorder {
 public:
  EventSink sink() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
      changed_.notify_all();
    };
  }

  // Waits (generously) until `count` events arrived; returns them all.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> wait_for(std::size_t count,
                                                                       std::chrono::seconds guard = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return events_.size() >= count; });
    return events_;
  }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Only the events with this name prefix.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> named(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (const auto& e : events_) {
      if (e.first.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

} // namespace vorn::global_keys
