#include "peerweave/calls/call_media/call_records.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include <vorn/core/library_reasons.h>
#include <vorn/core/on_demand.h>
#include <vorn/media_bindings/peer_connection.h>

namespace vorn::peerweave {
namespace {

nlohmann::ordered_json number_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

} // namespace

core::Unexpected<std::string> call_media_unavailable() { return core::unexpected(std::string(kCallMediaUnavailable)); }

core::Unexpected<std::string> call_media_unavailable_for_libraries() {
  // A library the kit, or the call's keys and digests (libsodium), could not
  // open explains a failure of the call's keys, digests or descriptions.
  const auto missing = media_bindings::missing_kit_libraries();
  const std::string reason = missing.empty() ? core::sodium_unavailable_reason() : missing.front();
  return core::unexpected(core::on_demand::with_reason(std::string(kCallMediaUnavailable), reason));
}

CallResult<CallRoute> settle_call_route(std::optional<bool> private_route, std::optional<bool> hybrid_route,
                                        bool direct_allowed, std::size_t ice_server_count) {
  const bool hybrid = hybrid_route.value_or(false);
  if (private_route.value_or(false)) {
    if (direct_allowed || hybrid || ice_server_count != 0) return call_media_unavailable();
    return CallRoute::private_only;
  }
  if (hybrid) return CallRoute::hybrid;
  if (direct_allowed) return CallRoute::direct;
  return call_media_unavailable();
}

std::string serialize_call_media_event(const CallMediaEvent& event) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StateEvent>) {
          out["type"] = "state";
          out["state"] = e.state;
        } else if constexpr (std::is_same_v<E, CandidatesEvent>) {
          out["type"] = "candidates";
          out["batch"] = core::json_encode(e.batch);
          if (e.routeClass) out["routeClass"] = *e.routeClass;
        } else if constexpr (std::is_same_v<E, StatsEvent>) {
          out["type"] = "stats";
          out["rttMs"] = number_or_null(e.stats.rttMs);
          out["availableBps"] = number_or_null(e.stats.availableBps);
          out["route"] = e.stats.route;
        } else {
          out["type"] = "sharequality";
          out["paused"] = e.paused;
        }
      },
      event);
  return out.dump();
}

} // namespace vorn::peerweave
