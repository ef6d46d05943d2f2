#pragma once

// The service policy the main window publishes for the pop-out windows: a
// mode, an optional beacon kept unread, and a ready flag. Readers get it only
// while it is fresh (a main window exists, the main page has not loaded again
// since, and it is at most 600 s old); otherwise the fail-safe policy:
// "off-grid-paused", or "signed-dark" when that was last published.
//
// The slot has its own lock, independent of the update-guard state; the
// change event is sent after the lock is released. A poisoned slot lock
// refuses every read and publication for the rest of the process.
//
// Thread-safety: any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>

namespace vorn::peerweave {

inline constexpr std::string_view kServiceReaderUnavailable = "Service policy reader unavailable";
inline constexpr std::string_view kServicePublisherUnavailable = "Service policy publisher unavailable";
inline constexpr std::string_view kServiceBeaconTooLarge = "Service beacon exceeds its bound";
inline constexpr std::string_view kServicePolicyUnavailable = "Service policy unavailable";
inline constexpr std::string_view kServiceChangedEvent = "vorn-peerweave-service-changed";
inline constexpr std::size_t kMaxServiceBeaconBytes = 1048576;
inline constexpr std::chrono::seconds kServicePolicyFreshFor{600};

struct ServicePolicy {
  std::string mode;
  std::optional<nlohmann::json> beacon;
  bool ready = false;
  core::Clock::time_point published_at{};
  std::uint64_t epoch = 0;
};

// What a reader gets.
struct EffectiveServicePolicy {
  std::string mode;
  std::optional<nlohmann::json> beacon;
  bool ready = false;
};

[[nodiscard]] EffectiveServicePolicy effective_service_policy(const std::optional<ServicePolicy>& stored,
                                                              bool main_window_exists, std::uint64_t epoch,
                                                              core::Clock::time_point now);

// {"mode":…,"beacon":…,"ready":…} in this order.
[[nodiscard]] nlohmann::ordered_json service_policy_json(const EffectiveServicePolicy& policy);

// Whether a window may read the service policy: "main" or a pop-out prefix.
[[nodiscard]] bool service_reader_allowed(std::string_view label);

class ServiceBeacon {
 public:
  // Sends the change event to every window; failures are the sender's to ignore.
  using SendChanged = std::function<void()>;

  explicit ServiceBeacon(core::Clock& clock) : clock_(clock) {}

  [[nodiscard]] core::Expected<void, std::string> publish(std::string_view window_label, const std::string& mode,
                                                          std::optional<nlohmann::json> beacon, bool ready,
                                                          const SendChanged& send_changed);

  [[nodiscard]] core::Expected<nlohmann::ordered_json, std::string> read(std::string_view window_label,
                                                                         bool main_window_exists);

  // The start of a main-window page load: every stored policy stops being
  // fresh; the event tells readers when something was published.
  void page_load(const SendChanged& send_changed);

  // Runs `work` on the slot under its lock; an exception poisons the lock.
  void poison_with(const std::function<void()>& work);

 private:
  core::Clock& clock_;
  std::atomic<std::uint64_t> epoch_{0};
  std::mutex mutex_;
  bool poisoned_ = false;             // guarded by mutex_
  std::optional<ServicePolicy> slot_;  // guarded by mutex_
};

// The process's service slot, created on first use with the steady clock.
[[nodiscard]] ServiceBeacon& process_service_beacon();

} // namespace vorn::peerweave
