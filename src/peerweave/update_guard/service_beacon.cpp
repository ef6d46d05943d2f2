#include "peerweave/update_guard/service_beacon.h"

#include "peerweave/update_guard/documents.h"

namespace vorn::peerweave {

EffectiveServicePolicy effective_service_policy(const std::optional<ServicePolicy>& stored, bool main_window_exists,
                                                std::uint64_t epoch, core::Clock::time_point now) {
  if (!stored) return {"off-grid-paused", std::nullopt, false};
  const bool fresh = main_window_exists && stored->epoch == epoch && now - stored->published_at <= kServicePolicyFreshFor;
  if (fresh) return {stored->mode, stored->beacon, stored->ready};
  return {stored->mode == "signed-dark" ? "signed-dark" : "off-grid-paused", stored->beacon, false};
}

nlohmann::ordered_json service_policy_json(const EffectiveServicePolicy& policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = policy.mode;
  out["beacon"] = policy.beacon ? nlohmann::ordered_json(*policy.beacon) : nlohmann::ordered_json(nullptr);
  out["ready"] = policy.ready;
  return out;
}

bool service_reader_allowed(std::string_view label) {
  return label == "main" || label.starts_with("dm-popout-") || label.starts_with("chat-popout-") ||
         label.starts_with("portal-popout-");
}

core::Expected<void, std::string> ServiceBeacon::publish(std::string_view window_label, const std::string& mode,
                                                         std::optional<nlohmann::json> beacon, bool ready,
                                                         const SendChanged& send_changed) {
  if (window_label != "main") return core::unexpected(std::string(kServicePublisherUnavailable));
  if (mode != "off-grid-paused" && mode != "signed-dark" && mode != "normal") {
    return core::unexpected(std::string(kServicePublisherUnavailable));
  }
  if (beacon && beacon->is_null()) beacon.reset();
  if (beacon && canonical_json(*beacon).size() > kMaxServiceBeaconBytes) {
    return core::unexpected(std::string(kServiceBeaconTooLarge));
  }
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return core::unexpected(std::string(kServicePolicyUnavailable));
    const auto epoch = epoch_.load();
    changed = !slot_ || slot_->mode != mode || slot_->ready != ready || slot_->epoch != epoch;
    slot_ = ServicePolicy{mode, std::move(beacon), ready, clock_.now(), epoch};
  }
  if (changed && send_changed) send_changed();
  return {};
}

core::Expected<nlohmann::ordered_json, std::string> ServiceBeacon::read(std::string_view window_label,
                                                                        bool main_window_exists) {
  if (!service_reader_allowed(window_label)) return core::unexpected(std::string(kServiceReaderUnavailable));
  std::lock_guard lock(mutex_);
  if (poisoned_) return core::unexpected(std::string(kServicePolicyUnavailable));
  return service_policy_json(effective_service_policy(slot_, main_window_exists, epoch_.load(), clock_.now()));
}

void ServiceBeacon::page_load(const SendChanged& send_changed) {
  ++epoch_;
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    send = poisoned_ || slot_.has_value();
  }
  if (send && send_changed) send_changed();
}

void ServiceBeacon::poison_with(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  try {
    work();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

ServiceBeacon& process_service_beacon() {
  static core::SteadyClock clock;
  static ServiceBeacon beacon(clock);
  return beacon;
}

} // namespace vorn::peerweave
