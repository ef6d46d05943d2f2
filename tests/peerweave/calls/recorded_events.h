/*
 * Holds parsed events behind one mutex; the state queries go through the type filter, which takes
 * the lock and copies its matches out, so none of them may be called with the mutex already held.
 */
#pragma once

// What a call's `events` channel carried, as the tests record it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::peerweave::testing {

struct RecordedEvents {
  std::mutex mutex;
  std::vector<nlohmann::json> events;  // guarded by mutex

  std::vector<nlohmann::json> of_type(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : of_type("state")) out.push_back(e["state"].get<std::string>());
    return out;
  }
  bool last_state_is(std::string_view state) {
    auto all = states();
    // With no state event yet the answer is false, and back() is not reached.
    return !all.empty() && all.back() == state;
  }
};

} // namespace vorn::peerweave::testing
