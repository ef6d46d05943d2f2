#pragma once

// The session marker `.vorn-session.json`: the record one run keeps of itself
// so that the next start can tell how it ended. Written as compact JSON with
// every key present, in a fixed order; read strictly (a missing required key,
// a repeated key, a wrong type or text after the value makes it unreadable).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/json_record.h>

#include "app_context/app_config.h"

namespace vorn {

inline constexpr const char* kSessionMarkerFileName = ".vorn-session.json";
inline constexpr const char* kUncleanStreakFileName = ".vorn-unclean-streak";
inline constexpr const char* kOsName = "linux";
inline constexpr const char* kArchName = "x86_64";

// How the main web view's web process last ended. The declaration order is the
// order used wherever kinds are compared or looked up.
enum class RendererTermination {
  kCrashed,
  kExceededMemoryLimit,
  kUnresponsive,
  kEngineCollapsed,
  kSupportProcessCrashed,
  kTerminatedByApi,
};

constexpr auto json_describe(const RendererTermination*) {
  using core::json_variant;
  using K = RendererTermination;
  return core::json_enum<K>(
      "RendererTermination", json_variant("crashed", K::kCrashed),
      json_variant("exceeded-memory-limit", K::kExceededMemoryLimit),
      json_variant("unresponsive", K::kUnresponsive), json_variant("engine-collapsed", K::kEngineCollapsed),
      json_variant("support-process-crashed", K::kSupportProcessCrashed),
      json_variant("terminated-by-api", K::kTerminatedByApi));
}

[[nodiscard]] std::string_view renderer_termination_name(RendererTermination kind);
[[nodiscard]] std::optional<RendererTermination> parse_renderer_termination(std::string_view name);

// The exit kinds that count as intended (compared byte for byte).
[[nodiscard]] bool is_exit_intent(std::string_view kind);

struct SessionMarker {
  std::string session_id;
  std::uint64_t started_at = 0;
  std::string app_version;
  std::string os;
  std::string arch;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> windows_created_at;
  bool software_rendering = false;
  std::optional<std::string> log_dir;
  bool frontend_ready = false;
  std::optional<RendererTermination> renderer_termination;
  bool renderer_reload_issued = false;
  bool renderer_recovered = false;
  std::optional<std::string> renderer_detail;
  std::optional<std::uint64_t> renderer_died_at;
  bool crash_record_done = false;
  std::optional<std::uint64_t> renderer_termination_at;
  std::optional<std::string> main_thread_hang;
  bool main_thread_hang_recovered = false;
  std::optional<std::string> panic;
  bool exit_was_clean = false;
  std::optional<std::string> exit_kind;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> windows_at_exit;
  std::optional<std::uint64_t> window_closed_at;

  bool operator==(const SessionMarker&) const = default;
};

// Unknown keys are skipped: a marker written by a newer version still tells
// this one how that run ended. Flags added after the first release default
// to false when absent.
constexpr auto json_describe(const SessionMarker*) {
  using core::json_field;
  using M = SessionMarker;
  constexpr auto defaulted = core::Presence::defaulted;
  return core::json_record<M>(
      "SessionMarker", core::UnknownFields::skip, json_field("session_id", &M::session_id),
      json_field("started_at", &M::started_at), json_field("app_version", &M::app_version),
      json_field("os", &M::os), json_field("arch", &M::arch), json_field("pid", &M::pid),
      json_field("windows_created_at", &M::windows_created_at),
      json_field("software_rendering", &M::software_rendering), json_field("log_dir", &M::log_dir),
      json_field("frontend_ready", &M::frontend_ready),
      json_field("renderer_termination", &M::renderer_termination),
      json_field("renderer_reload_issued", &M::renderer_reload_issued, defaulted),
      json_field("renderer_recovered", &M::renderer_recovered, defaulted),
      json_field("renderer_detail", &M::renderer_detail), json_field("renderer_died_at", &M::renderer_died_at),
      json_field("crash_record_done", &M::crash_record_done, defaulted),
      json_field("renderer_termination_at", &M::renderer_termination_at),
      json_field("main_thread_hang", &M::main_thread_hang),
      json_field("main_thread_hang_recovered", &M::main_thread_hang_recovered, defaulted),
      json_field("panic", &M::panic), json_field("exit_was_clean", &M::exit_was_clean, defaulted),
      json_field("exit_kind", &M::exit_kind), json_field("exit_code", &M::exit_code),
      json_field("windows_at_exit", &M::windows_at_exit, defaulted),
      json_field("window_closed_at", &M::window_closed_at));
}

// Compact JSON, keys in the fixed order, no trailing newline.
[[nodiscard]] std::string serialize_session_marker(const SessionMarker& marker);

// Absent when the text is not a readable marker.
[[nodiscard]] std::optional<SessionMarker> parse_session_marker(std::string_view text);

} // namespace vorn
