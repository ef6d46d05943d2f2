#pragma once

// The GlobalShortcuts portal backend of the global voice keys, as the voice
// key commands see it: requests queued to one portal session per process.
// The session binds the shortcuts "push-to-talk", "toggle-mute",
// "toggle-deafen" and "toggle-screen-share" and reports its outcome through
// the engine's status operations.
//
// Thread-safety: any thread.

#include <array>
#include <optional>
#include <string>
#include <variant>

#include <vorn/core/expected.h>

namespace vorn::global_keys {

inline constexpr std::string_view kNoPortalText = "this desktop has no global shortcuts portal";

// One shortcut's binding: unbind, or bind with an optional preferred trigger.
struct PortalBinding {
  bool bind = false;
  std::optional<std::string> trigger;
  bool operator==(const PortalBinding&) const = default;
};

struct PortalLabels {
  std::string ptt, mute, deafen, screen_share;
};
struct PortalPttBinding {
  PortalBinding binding;
};
struct PortalToggleBindings {
  std::array<PortalBinding, 3> bindings;  // mute, deafen, screenShare
};
struct PortalConfigure {};

using PortalKeysRequest = std::variant<PortalLabels, PortalPttBinding, PortalToggleBindings, PortalConfigure>;

// Starts the session once per process (a no-op afterwards).
void start_portal_session();
// Starts the session when needed and queues the request; the outcome arrives
// later through the status record. Fails with kNoPortalText when the portal is
// known to be unavailable or the queue no longer takes requests.
[[nodiscard]] core::Expected<void, std::string> queue_portal_request(PortalKeysRequest request);
// Queues only when the session's queue already exists; never starts it.
void queue_portal_request_if_running(PortalKeysRequest request);

} // namespace vorn::global_keys
