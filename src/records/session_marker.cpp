#include "records/session_marker.h"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace vorn {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kTerminationNames = {
    "crashed",          "exceeded-memory-limit",   "unresponsive",
    "engine-collapsed", "support-process-crashed", "terminated-by-api",
};

constexpr std::array<std::string_view, 6> kExitIntents = {
    "user-quit",           "updater-relaunch",       "windows-close-app",
    "windows-session-end", "startup-wedged-restart", "engine-collapse-restart",
};

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Parses with a callback that rejects any object holding the same key twice;
// nlohmann itself would silently keep the last one.
std::optional<Json> parse_rejecting_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json parsed = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (duplicate || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Readers for one member: a required one must be present with the right type;
// an optional one may be missing or null. Each returns false on a type error.
bool read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_u64(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_u32(const Json& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read_u64(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_i32(const Json& v, std::int32_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  const auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(i);
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

template <typename T, typename Reader>
bool read_optional(const Json& obj, const char* key, std::optional<T>& out, Reader reader) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!reader(*it, value)) return false;
  out = std::move(value);
  return true;
}

template <typename T, typename Reader>
bool read_required(const Json& obj, const char* key, T& out, Reader reader) {
  const auto it = obj.find(key);
  return it != obj.end() && reader(*it, out);
}

bool read_defaulted_bool(const Json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    out = false;
    return true;
  }
  return read_bool(*it, out);
}

bool read_termination(const Json& v, RendererTermination& out) {
  if (!v.is_string()) return false;
  const auto kind = parse_renderer_termination(v.get<std::string>());
  if (!kind) return false;
  out = *kind;
  return true;
}

bool read_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

} // namespace

std::string_view renderer_termination_name(RendererTermination kind) {
  return kTerminationNames[static_cast<std::size_t>(kind)];
}

std::optional<RendererTermination> parse_renderer_termination(std::string_view name) {
  for (std::size_t i = 0; i < kTerminationNames.size(); ++i) {
    if (kTerminationNames[i] == name) return static_cast<RendererTermination>(i);
  }
  return std::nullopt;
}

bool is_exit_intent(std::string_view kind) {
  for (const auto intent : kExitIntents) {
    if (intent == kind) return true;
  }
  return false;
}

std::string serialize_session_marker(const SessionMarker& m) {
  Json j;
  j["session_id"] = m.session_id;
  j["started_at"] = m.started_at;
  j["app_version"] = m.app_version;
  j["os"] = m.os;
  j["arch"] = m.arch;
  j["pid"] = m.pid;
  j["windows_created_at"] = optional_json(m.windows_created_at);
  j["software_rendering"] = m.software_rendering;
  j["log_dir"] = optional_json(m.log_dir);
  j["frontend_ready"] = m.frontend_ready;
  j["renderer_termination"] =
      m.renderer_termination ? Json(std::string(renderer_termination_name(*m.renderer_termination)))
                             : Json(nullptr);
  j["renderer_reload_issued"] = m.renderer_reload_issued;
  j["renderer_recovered"] = m.renderer_recovered;
  j["renderer_detail"] = optional_json(m.renderer_detail);
  j["renderer_died_at"] = optional_json(m.renderer_died_at);
  j["crash_record_done"] = m.crash_record_done;
  j["renderer_termination_at"] = optional_json(m.renderer_termination_at);
  j["main_thread_hang"] = optional_json(m.main_thread_hang);
  j["main_thread_hang_recovered"] = m.main_thread_hang_recovered;
  j["panic"] = optional_json(m.panic);
  j["exit_was_clean"] = m.exit_was_clean;
  j["exit_kind"] = optional_json(m.exit_kind);
  j["exit_code"] = optional_json(m.exit_code);
  j["windows_at_exit"] = m.windows_at_exit;
  j["window_closed_at"] = optional_json(m.window_closed_at);
  // Invalid UTF-8 in a text member is replaced rather than failing the write.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SessionMarker> parse_session_marker(std::string_view text) {
  const auto parsed = parse_rejecting_duplicates(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  SessionMarker m;
  const bool ok =
      read_required(o, "session_id", m.session_id, read_string) &&
      read_required(o, "started_at", m.started_at, read_u64) &&
      read_required(o, "app_version", m.app_version, read_string) &&
      read_required(o, "os", m.os, read_string) && read_required(o, "arch", m.arch, read_string) &&
      read_required(o, "pid", m.pid, read_u32) &&
      read_optional(o, "windows_created_at", m.windows_created_at, read_u64) &&
      read_required(o, "software_rendering", m.software_rendering, read_bool) &&
      read_optional(o, "log_dir", m.log_dir, read_string) &&
      read_required(o, "frontend_ready", m.frontend_ready, read_bool) &&
      read_optional(o, "renderer_termination", m.renderer_termination, read_termination) &&
      read_defaulted_bool(o, "renderer_reload_issued", m.renderer_reload_issued) &&
      read_defaulted_bool(o, "renderer_recovered", m.renderer_recovered) &&
      read_optional(o, "renderer_detail", m.renderer_detail, read_string) &&
      read_optional(o, "renderer_died_at", m.renderer_died_at, read_u64) &&
      read_defaulted_bool(o, "crash_record_done", m.crash_record_done) &&
      read_optional(o, "renderer_termination_at", m.renderer_termination_at, read_u64) &&
      read_optional(o, "main_thread_hang", m.main_thread_hang, read_string) &&
      read_defaulted_bool(o, "main_thread_hang_recovered", m.main_thread_hang_recovered) &&
      read_optional(o, "panic", m.panic, read_string) &&
      read_defaulted_bool(o, "exit_was_clean", m.exit_was_clean) &&
      read_optional(o, "exit_kind", m.exit_kind, read_string) &&
      read_optional(o, "exit_code", m.exit_code, read_i32) &&
      read_optional(o, "window_closed_at", m.window_closed_at, read_u64);
  if (!ok) return std::nullopt;
  if (const auto it = o.find("windows_at_exit"); it != o.end()) {
    if (!read_string_list(*it, m.windows_at_exit)) return std::nullopt;
  }
  return m;
}

} // namespace vorn
