#pragma once

// The updater's configuration record (the plugin settings entry "updater")
// and the release document an endpoint serves, with their strict readers.
//
// Readers match member names exactly, accept each field under its name or its
// alias but never both, count JSON null as absent for optional members and
// ignore members they do not know. Nothing is applied partly: a reader gives
// the whole record or an error text.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/semver.h>
#include <vorn/core/url.h>

#include "vorn/updater/error.h"

namespace vorn::updater {

enum class WindowsUpdateInstallMode { basicUi, quiet, passive };

struct WindowsConfig {
  std::vector<std::string> installer_args;
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::passive;
};

struct Config {
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::vector<core::Url> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;
};

[[nodiscard]] core::Expected<Config, std::string> read_config(const nlohmann::json& value);

// The `pubkey` of the entry, under that exact name; nothing when it is not a string.
[[nodiscard]] std::optional<std::string> updater_config_pubkey(const nlohmann::json* entry);
// `requireSignedVersion` under that exact name; false when absent or not a boolean.
[[nodiscard]] bool updater_config_require_signed_version(const nlohmann::json* entry);

// An RFC 3339 date-time with its offset, kept as written (to the nanosecond).
struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

[[nodiscard]] core::Expected<DateTime, std::string> parse_rfc3339(std::string_view text);
// Nothing for a year outside 0..9999.
[[nodiscard]] std::optional<std::string> format_rfc3339(const DateTime& value);

struct ReleaseManifestPlatform {
  core::Url url;
  std::string signature;
};

struct RemoteRelease {
  core::SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // One package for every platform, or a table by platform key.
  std::variant<ReleaseManifestPlatform, std::map<std::string, ReleaseManifestPlatform>> data;

  [[nodiscard]] core::Expected<core::Url, Error> download_url(std::string_view key) const;
  [[nodiscard]] core::Expected<std::string, Error> signature(std::string_view key) const;
};

[[nodiscard]] core::Expected<RemoteRelease, std::string> read_release(const nlohmann::json& value);

} // namespace vorn::updater
