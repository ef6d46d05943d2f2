#pragma once

// The records through which the web interface states the direct policy:
// admitted devices and LAN devices, admitted room mirrors and mirror scopes,
// the policy mode and ICE servers. The readers check only shape and JSON
// types (an object with exactly the record's keys, or an array of its values
// in declaration order; every member a string); the value rules are the
// commands' business. A refusal is the JSON reader's message, which the
// command frames as the bridge's argument error.
//
// Thread-safety: pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn::peerweave {

struct AdmittedDevice {
  std::string account;
  std::string device;
  std::string endpoint;
};

struct LanDevice {
  std::string account;
  std::string device;
};

struct MirrorScope {
  std::string room;
  std::string generation;
  std::string localPosting;
  std::string peerPosting;

  friend auto operator<=>(const MirrorScope&, const MirrorScope&) = default;
};

struct AdmittedMirror {
  std::string room;
  std::string generation;
  std::string localPosting;
  std::string peerPosting;
  std::string endpoint;

  [[nodiscard]] MirrorScope scope() const { return {room, generation, localPosting, peerPosting}; }
};

struct IceService {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

enum class Mode { normal, fallback, dark, local, stop };

constexpr auto json_describe(const AdmittedDevice*) {
  using core::json_field;
  return core::json_record<AdmittedDevice>("AdmittedDevice", core::UnknownFields::deny,
                                           json_field("account", &AdmittedDevice::account),
                                           json_field("device", &AdmittedDevice::device),
                                           json_field("endpoint", &AdmittedDevice::endpoint));
}
constexpr auto json_describe(const LanDevice*) {
  using core::json_field;
  return core::json_record<LanDevice>("LanDevice", core::UnknownFields::deny,
                                      json_field("account", &LanDevice::account),
                                      json_field("device", &LanDevice::device));
}
constexpr auto json_describe(const MirrorScope*) {
  using core::json_field;
  return core::json_record<MirrorScope>("MirrorScope", core::UnknownFields::deny,
                                        json_field("room", &MirrorScope::room),
                                        json_field("generation", &MirrorScope::generation),
                                        json_field("localPosting", &MirrorScope::localPosting),
                                        json_field("peerPosting", &MirrorScope::peerPosting));
}
constexpr auto json_describe(const AdmittedMirror*) {
  using core::json_field;
  return core::json_record<AdmittedMirror>("AdmittedMirror", core::UnknownFields::deny,
                                           json_field("room", &AdmittedMirror::room),
                                           json_field("generation", &AdmittedMirror::generation),
                                           json_field("localPosting", &AdmittedMirror::localPosting),
                                           json_field("peerPosting", &AdmittedMirror::peerPosting),
                                           json_field("endpoint", &AdmittedMirror::endpoint));
}
constexpr auto json_describe(const IceService*) {
  using core::json_field;
  return core::json_record<IceService>("IceService", core::UnknownFields::skip,
                                       json_field("urls", &IceService::urls),
                                       json_field("username", &IceService::username),
                                       json_field("credential", &IceService::credential));
}
constexpr auto json_describe(const Mode*) {
  using core::json_variant;
  return core::json_enum<Mode>("Mode", json_variant("normal", Mode::normal), json_variant("fallback", Mode::fallback),
                               json_variant("dark", Mode::dark), json_variant("local", Mode::local),
                               json_variant("stop", Mode::stop));
}

// One reader per record; the error is the JSON reader's message.
template <typename T>
[[nodiscard]] core::Expected<T, std::string> read_record(const nlohmann::json& value) {
  auto read = core::json_bind<T>(value);
  if (!read) return core::unexpected(read.error().text());
  return std::move(read).value();
}

// A list of records; null or absent reads as empty when `optional` is set.
template <typename T>
[[nodiscard]] core::Expected<std::vector<T>, std::string> read_record_list(const nlohmann::json& value) {
  return read_record<std::vector<T>>(value);
}

// A mirror that may be null or absent.
[[nodiscard]] core::Expected<std::optional<MirrorScope>, std::string> read_optional_mirror(
    const nlohmann::json* value);

[[nodiscard]] core::Expected<Mode, std::string> read_mode(const nlohmann::json& value);

} // namespace vorn::peerweave
