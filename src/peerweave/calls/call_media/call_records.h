#pragma once

// The records a call's web interface sends and hears: the share request of a
// begin (`Screen`, `ScreenSource`, `VideoKind`), the route a begin settles
// from its three flags, and the `CallMediaEvent` objects of a call's `events`
// channel.
//
// Thread-safety: pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

inline constexpr std::string_view kCallMediaUnavailable = "Peerweave call media unavailable";
inline constexpr std::string_view kPrivateCallMediaUnavailable = "Private call media unavailable";

template <typename T>
using CallResult = core::Expected<T, std::string>;

// The plain refusal, for a call's state, route or policy.
[[nodiscard]] core::Unexpected<std::string> call_media_unavailable();
// The refusal where a missing library may be the cause (a key, a digest, a
// description the kit did not apply): names the first library the kit or
// libsodium could not open.
[[nodiscard]] core::Unexpected<std::string> call_media_unavailable_for_libraries();

enum class VideoKind : std::uint8_t { screen, camera };

constexpr auto json_describe(const VideoKind*) {
  return core::json_enum<VideoKind>("VideoKind", core::json_variant("screen", VideoKind::screen),
                                    core::json_variant("camera", VideoKind::camera));
}

// The local capture settings of a share; limits are the lane's business.
struct ScreenSource {
  std::string id;
  std::string kind;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint64_t> bitrate;
  std::optional<bool> capture_cursor;
  std::optional<bool> capture_audio;
};

constexpr auto json_describe(const ScreenSource*) {
  using core::json_field;
  using S = ScreenSource;
  return core::json_record<S>("ScreenSource", core::UnknownFields::deny, json_field("id", &S::id),
                              json_field("kind", &S::kind), json_field("width", &S::width),
                              json_field("height", &S::height), json_field("fps", &S::fps),
                              json_field("bitrate", &S::bitrate), json_field("capture_cursor", &S::capture_cursor),
                              json_field("capture_audio", &S::capture_audio));
}

// A share request: present source = this device shares, absent = it receives.
struct Screen {
  std::string parentId;
  VideoKind kind = VideoKind::screen;
  std::optional<ScreenSource> source;
};

constexpr auto json_describe(const Screen*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<Screen>("Screen", core::UnknownFields::deny, json_field("parentId", &Screen::parentId),
                                   json_field("kind", &Screen::kind, Presence::defaulted),
                                   json_field("source", &Screen::source));
}

// ---- the route of a begin ----

enum class CallRoute : std::uint8_t { direct, private_only, hybrid };

// The accepted flag combinations; every other is "Peerweave call media unavailable".
[[nodiscard]] CallResult<CallRoute> settle_call_route(std::optional<bool> private_route,
                                                      std::optional<bool> hybrid_route, bool direct_allowed,
                                                      std::size_t ice_server_count);

// ---- events ----

struct RouteStats {
  std::optional<double> rttMs;
  std::optional<double> availableBps;
  std::string route;  // "direct", "relay" or "private"
};

struct StateEvent {
  std::string state;  // "connecting", "connected", "disconnected", "failed", "closed"
};
struct CandidatesEvent {
  CandidateBatch batch;
  std::optional<std::string> routeClass;
};
struct StatsEvent {
  RouteStats stats;
};
struct ShareQualityEvent {
  bool paused = false;
};

using CallMediaEvent = std::variant<StateEvent, CandidatesEvent, StatsEvent, ShareQualityEvent>;

// The compact JSON text, "type" first; a number only when present and finite.
[[nodiscard]] std::string serialize_call_media_event(const CallMediaEvent& event);

} // namespace vorn::peerweave
