#pragma once

// What the link tests read of a link's page events: the events as they
// arrive, waited on by type, and the candidate batch one of them carries.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave::testing {

class LinkInbox {
 public:
  // A link's `events` sink: every event is kept.
  std::function<bool(const std::string&)> sink() {
    return [this](const std::string& text) {
      auto event = nlohmann::ordered_json::parse(text);
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
      return true;
    };
  }

  // The first event of `type` after the first `skip` of them.
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::size_t skip = 0,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::ordered_json> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e["type"] == type && seen++ == skip) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t count(std::string_view type) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e["type"] == type; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::ordered_json> events_;
};

// The candidate batch of a "candidates" event, as the other side is given it.
inline peerweave::CandidateBatch batch_of(const nlohmann::ordered_json& event) {
  peerweave::CandidateBatch batch;
  batch.signature = event["batch"]["signature"].get<std::string>();
  for (const auto& c : event["batch"]["candidates"]) {
    batch.candidates.push_back(
        {c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(), c["sdpMLineIndex"].get<std::int32_t>()});
  }
  return batch;
}

}  // namespace vorn::peerweave::testing
