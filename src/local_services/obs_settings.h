#pragma once

// The OBS ingest's settings file `obs-whip.json` as text: its reader, its
// writer and the token it keeps.
//
// Thread-safety: pure functions (the token draws on the system's random source); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/json_record.h>

namespace vorn {

struct ObsSettings {
  std::uint16_t port = 0;
  std::string token;
  bool used = false;
};
constexpr auto json_describe(const ObsSettings*) {
  using core::json_field;
  return core::json_record<ObsSettings>("ObsSettings", core::UnknownFields::skip,
                                        json_field("port", &ObsSettings::port),
                                        json_field("token", &ObsSettings::token),
                                        json_field("used", &ObsSettings::used, core::Presence::defaulted));
}

// The file's settings: one object, `port` and a token of at least 32 hex
// digits required; nothing for anything else.
[[nodiscard]] std::optional<ObsSettings> parse_obs_settings(std::string_view text);
// Compact, keys in the order port, token, used.
[[nodiscard]] std::string obs_settings_text(const ObsSettings& settings);
// Two random version-4 UUIDs as 64 lowercase hex digits.
[[nodiscard]] std::string new_obs_token();
// 16 random bytes shaped as a version-4 UUID, as 32 lowercase hex digits.
[[nodiscard]] std::string new_obs_stream_id();

} // namespace vorn
