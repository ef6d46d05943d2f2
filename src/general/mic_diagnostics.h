#pragma once

// Capture endpoint diagnostics and two small pieces the native noise
// suppression commands share: the record of one native audio input device and
// the parser of the denoise engine name.
//
// The endpoint report (devices, formats, levels, mute state, microphone
// privacy settings) exists only on another platform; the Linux answer of
// `mic_endpoint_diagnostics` is null, without consulting any device. The
// records keep the full answer's shape for the interface. Pure functions, any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/json_record.h>

namespace vorn {

struct MicEndpoint {
  std::string name;
  bool default_ = false;  // written as "default"
  bool communications = false;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> channels;
  std::optional<bool> muted;
  std::optional<std::uint8_t> volume_pct;
  std::optional<float> peak_db;
};

struct MicPrivacyApp {
  std::string exe;
  std::optional<std::string> value;
  bool in_use = false;
};

struct MicPrivacy {
  std::optional<std::string> user;
  std::optional<std::string> desktop_apps;
  std::optional<std::string> device;
  std::optional<std::uint32_t> policy;
  std::vector<MicPrivacyApp> apps;
};

struct MicDiagnostics {
  std::vector<MicEndpoint> endpoints;
  bool truncated = false;
  MicPrivacy privacy;
  std::uint32_t window_ms = 0;
  std::optional<std::string> error;
};

// One entry of `list_native_audio_input_devices`.
struct NativeAudioInputDevice {
  std::string name;
  std::string endpointId;

  bool operator==(const NativeAudioInputDevice&) const = default;
};

// `mic_endpoint_diagnostics` (after `windowMs` is bound): always absent on
// Linux, answered as null.
[[nodiscard]] std::optional<MicDiagnostics> mic_endpoint_diagnostics(std::uint32_t window_ms);

enum class DenoiseEngineChoice { none, maxine, neural };

// The engine named to the native denoise start command: "maxine" gives Maxine,
// "vexilor" or "neural" the neural engine, ignoring ASCII case only; absent,
// empty or any other text (surrounding spaces included) names none.
[[nodiscard]] DenoiseEngineChoice parse_denoise_engine(std::optional<std::string_view> name);

constexpr auto json_describe(const MicEndpoint*) {
  using core::json_field;
  using R = MicEndpoint;
  return core::json_record<R>("MicEndpoint", core::UnknownFields::skip, json_field("name", &R::name),
                              json_field("default", &R::default_), json_field("communications", &R::communications),
                              json_field("rate", &R::rate), json_field("channels", &R::channels),
                              json_field("muted", &R::muted), json_field("volume_pct", &R::volume_pct),
                              json_field("peak_db", &R::peak_db));
}

constexpr auto json_describe(const MicPrivacyApp*) {
  using core::json_field;
  using R = MicPrivacyApp;
  return core::json_record<R>("MicPrivacyApp", core::UnknownFields::skip, json_field("exe", &R::exe),
                              json_field("value", &R::value), json_field("in_use", &R::in_use));
}

constexpr auto json_describe(const MicPrivacy*) {
  using core::json_field;
  using R = MicPrivacy;
  return core::json_record<R>("MicPrivacy", core::UnknownFields::skip, json_field("user", &R::user),
                              json_field("desktop_apps", &R::desktop_apps), json_field("device", &R::device),
                              json_field("policy", &R::policy), json_field("apps", &R::apps));
}

constexpr auto json_describe(const MicDiagnostics*) {
  using core::json_field;
  using R = MicDiagnostics;
  return core::json_record<R>("MicDiagnostics", core::UnknownFields::skip, json_field("endpoints", &R::endpoints),
                              json_field("truncated", &R::truncated), json_field("privacy", &R::privacy),
                              json_field("window_ms", &R::window_ms), json_field("error", &R::error));
}

constexpr auto json_describe(const NativeAudioInputDevice*) {
  using core::json_field;
  using R = NativeAudioInputDevice;
  return core::json_record<R>("NativeAudioInputDevice", core::UnknownFields::skip, json_field("name", &R::name),
                              json_field("endpointId", &R::endpointId));
}

} // namespace vorn
