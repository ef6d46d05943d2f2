#pragma once

// The plain records the native voice commands exchange with the web
// interface: read from command arguments with the strict JSON reader, written
// with their keys in declaration order.
//
// Thread-safety: plain values; the functions are pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn {

enum class OutputSide : std::uint32_t { both = 0, left = 1, right = 2 };

constexpr auto json_describe(const OutputSide*) {
  return core::json_enum<OutputSide>("OutputSide", core::json_variant("both", OutputSide::both),
                                     core::json_variant("left", OutputSide::left),
                                     core::json_variant("right", OutputSide::right));
}

struct ProcessingOptions {
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool auto_gain_control = true;
  bool vexilor = false;
  std::optional<float> vexilor_strength;
};

constexpr auto json_describe(const ProcessingOptions*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<ProcessingOptions>(
      "ProcessingOptions", core::UnknownFields::skip,
      json_field("echo_cancellation", &ProcessingOptions::echo_cancellation),
      json_field("noise_suppression", &ProcessingOptions::noise_suppression),
      json_field("auto_gain_control", &ProcessingOptions::auto_gain_control),
      json_field("vexilor", &ProcessingOptions::vexilor, Presence::defaulted),
      json_field("vexilor_strength", &ProcessingOptions::vexilor_strength));
}

// `token` and `e2ee_key` are secrets of the room: nothing that prints a join
// option (binding errors, breadcrumbs, logs) may print them.
struct NativeVoiceJoinOptions {
  std::uint64_t generation = 0;
  std::string url;
  std::string token;
  std::optional<std::string> e2ee_key;
  bool start_muted = false;
  bool deafened = false;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  float input_volume = 1.0F;
  float output_volume = 1.0F;
  OutputSide output_side = OutputSide::both;
  bool balance_incoming_voices = false;
  ProcessingOptions processing;
  std::map<std::string, float> user_volumes;
  std::optional<std::uint64_t> max_audio_bitrate;
  bool separate_output = false;
};

constexpr auto json_describe(const NativeVoiceJoinOptions*) {
  using core::json_field;
  using core::Presence;
  using O = NativeVoiceJoinOptions;
  return core::json_record<O>(
      "NativeVoiceJoinOptions", core::UnknownFields::skip, json_field("generation", &O::generation),
      json_field("url", &O::url), json_field("token", &O::token), json_field("e2ee_key", &O::e2ee_key),
      json_field("start_muted", &O::start_muted, Presence::defaulted),
      json_field("deafened", &O::deafened, Presence::defaulted), json_field("input_device", &O::input_device),
      json_field("output_device", &O::output_device),
      json_field("input_volume", &O::input_volume, Presence::defaulted),
      json_field("output_volume", &O::output_volume, Presence::defaulted),
      json_field("output_side", &O::output_side, Presence::defaulted),
      json_field("balance_incoming_voices", &O::balance_incoming_voices, Presence::defaulted),
      json_field("processing", &O::processing, Presence::defaulted),
      json_field("user_volumes", &O::user_volumes, Presence::defaulted),
      json_field("max_audio_bitrate", &O::max_audio_bitrate),
      json_field("separate_output", &O::separate_output, Presence::defaulted));
}

// Reads join options; an error text never carries the token or the key.
[[nodiscard]] core::Expected<NativeVoiceJoinOptions, std::string> read_join_options(const nlohmann::json& value);

struct NativeOutputRoute {
  std::string device;
  std::optional<std::uint16_t> channel;
  bool keepInMain = false;
};

constexpr auto json_describe(const NativeOutputRoute*) {
  using core::json_field;
  return core::json_record<NativeOutputRoute>(
      "NativeOutputRoute", core::UnknownFields::skip, json_field("device", &NativeOutputRoute::device),
      json_field("channel", &NativeOutputRoute::channel),
      json_field("keepInMain", &NativeOutputRoute::keepInMain, core::Presence::defaulted));
}

struct PeerAudioSettings {
  std::optional<std::string> inputDevice;
  std::optional<std::string> outputDevice;
  float inputGain = 1.0F;
  float outputGain = 1.0F;
  OutputSide outputSide = OutputSide::both;
  bool balanceIncomingVoices = false;
  bool deafened = false;
};

constexpr auto json_describe(const PeerAudioSettings*) {
  using core::json_field;
  using S = PeerAudioSettings;
  return core::json_record<S>("PeerAudioSettings", core::UnknownFields::deny,
                              json_field("inputDevice", &S::inputDevice),
                              json_field("outputDevice", &S::outputDevice), json_field("inputGain", &S::inputGain),
                              json_field("outputGain", &S::outputGain), json_field("outputSide", &S::outputSide),
                              json_field("balanceIncomingVoices", &S::balanceIncomingVoices),
                              json_field("deafened", &S::deafened));
}

struct MediaListening {
  float default_volume = 0.0F;
  std::map<std::string, float> volumes;
};

constexpr auto json_describe(const MediaListening*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<MediaListening>(
      "MediaListening", core::UnknownFields::skip,
      json_field("default_volume", &MediaListening::default_volume, Presence::defaulted),
      json_field("volumes", &MediaListening::volumes, Presence::defaulted));
}

struct VoiceAudioDevice {
  std::string id;
  std::string label;
  bool is_default = false;
  std::uint16_t channels = 0;
  friend bool operator==(const VoiceAudioDevice&, const VoiceAudioDevice&) = default;
};

constexpr auto json_describe(const VoiceAudioDevice*) {
  using core::json_field;
  return core::json_record<VoiceAudioDevice>(
      "VoiceAudioDevice", core::UnknownFields::skip, json_field("id", &VoiceAudioDevice::id),
      json_field("label", &VoiceAudioDevice::label), json_field("is_default", &VoiceAudioDevice::is_default),
      json_field("channels", &VoiceAudioDevice::channels));
}

struct VoiceDeviceList {
  std::vector<VoiceAudioDevice> inputs;
  std::vector<VoiceAudioDevice> outputs;
};

constexpr auto json_describe(const VoiceDeviceList*) {
  using core::json_field;
  return core::json_record<VoiceDeviceList>("VoiceDeviceList", core::UnknownFields::skip,
                                            json_field("inputs", &VoiceDeviceList::inputs),
                                            json_field("outputs", &VoiceDeviceList::outputs));
}

struct VoiceParticipant {
  std::string identity;
  std::string name;
  bool mic_enabled = false;
  bool camera_enabled = false;
  bool screen_enabled = false;
  bool speaking = false;
  std::string metadata;
};

constexpr auto json_describe(const VoiceParticipant*) {
  using core::json_field;
  using P = VoiceParticipant;
  return core::json_record<P>("VoiceParticipant", core::UnknownFields::skip, json_field("identity", &P::identity),
                              json_field("name", &P::name), json_field("mic_enabled", &P::mic_enabled),
                              json_field("camera_enabled", &P::camera_enabled),
                              json_field("screen_enabled", &P::screen_enabled),
                              json_field("speaking", &P::speaking), json_field("metadata", &P::metadata));
}

struct NativeVoiceStatus {
  bool active = false;
  std::uint64_t generation = 0;
  bool connected = false;
  bool muted = false;
  bool deafened = false;
};

constexpr auto json_describe(const NativeVoiceStatus*) {
  using core::json_field;
  using S = NativeVoiceStatus;
  return core::json_record<S>("NativeVoiceStatus", core::UnknownFields::skip, json_field("active", &S::active),
                              json_field("generation", &S::generation), json_field("connected", &S::connected),
                              json_field("muted", &S::muted), json_field("deafened", &S::deafened));
}

} // namespace vorn
