#include "records/session_marker.h"

#include <array>

namespace vorn {

namespace {

constexpr std::array<std::string_view, 6> kExitIntents = {
    "user-quit",           "updater-relaunch",       "windows-close-app",
    "windows-session-end", "startup-wedged-restart", "engine-collapse-restart",
};

constexpr auto kTerminations = json_describe(static_cast<const RendererTermination*>(nullptr)).variants;

} // namespace

std::string_view renderer_termination_name(RendererTermination kind) {
  for (const auto& variant : kTerminations) {
    if (variant.value == kind) return variant.name;
  }
  return kTerminations.front().name;
}

std::optional<RendererTermination> parse_renderer_termination(std::string_view name) {
  for (const auto& variant : kTerminations) {
    if (variant.name == name) return variant.value;
  }
  return std::nullopt;
}

bool is_exit_intent(std::string_view kind) {
  for (const auto intent : kExitIntents) {
    if (intent == kind) return true;
  }
  return false;
}

std::string serialize_session_marker(const SessionMarker& marker) {
  // Invalid UTF-8 in a text member is replaced rather than failing the write:
  // losing the marker would hide how this run ended.
  return core::json_encode(marker).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SessionMarker> parse_session_marker(std::string_view text) {
  auto marker = core::json_read<SessionMarker>(text);
  if (!marker) return std::nullopt;
  return std::move(marker).value();
}

} // namespace vorn
