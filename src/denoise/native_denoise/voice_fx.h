#pragma once

// Voice effects: the preset identifiers, the built-in catalogue the web
// interface shows, the request with which it picks an effect, and the
// resolution of a request against the preset's default numbers. This
// platform has no voice-effects processor: the catalogue is served in full
// and a request is checked and accepted without effect.
//
// Constant data and pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"

namespace vorn {

enum class PresetId : std::uint8_t {
  clean, warmth, telephone, radio, megaphone, robot, alien, cave, pitch_up, pitch_down,
  helium, monster, masculine, feminine, whisper, demon, spirit_box, possessed, bitcrush, vinyl,
  cassette, dropout, vocoder, talkbox, harmonizer, masked, scrambled, stranger, autotune, unknown,
};

constexpr auto json_describe(const PresetId*) {
  using core::json_variant;
  using P = PresetId;
  return core::json_enum<P>(
      "PresetId", json_variant("clean", P::clean), json_variant("warmth", P::warmth),
      json_variant("telephone", P::telephone), json_variant("radio", P::radio),
      json_variant("megaphone", P::megaphone), json_variant("robot", P::robot), json_variant("alien", P::alien),
      json_variant("cave", P::cave), json_variant("pitch_up", P::pitch_up), json_variant("pitch_down", P::pitch_down),
      json_variant("helium", P::helium), json_variant("monster", P::monster), json_variant("masculine", P::masculine),
      json_variant("feminine", P::feminine), json_variant("whisper", P::whisper), json_variant("demon", P::demon),
      json_variant("spirit_box", P::spirit_box), json_variant("possessed", P::possessed),
      json_variant("bitcrush", P::bitcrush), json_variant("vinyl", P::vinyl), json_variant("cassette", P::cassette),
      json_variant("dropout", P::dropout), json_variant("vocoder", P::vocoder), json_variant("talkbox", P::talkbox),
      json_variant("harmonizer", P::harmonizer), json_variant("masked", P::masked),
      json_variant("scrambled", P::scrambled), json_variant("stranger", P::stranger),
      json_variant("autotune", P::autotune), json_variant("unknown", P::unknown));
}

// A request for an effect; numbers left out take the preset's defaults.
struct VoiceFxRequest {
  PresetId preset = PresetId::unknown;
  std::optional<float> pitchSemitones;
  std::optional<float> formantSemitones;
  std::optional<float> intensity;
  std::optional<float> mix;
  std::optional<float> outputTrimDb;
};

constexpr auto json_describe(const VoiceFxRequest*) {
  using core::json_field;
  using core::Presence;
  using R = VoiceFxRequest;
  return core::json_record<R>("VoiceFxRequest", core::UnknownFields::skip,
                              json_field("preset", &R::preset, Presence::required),
                              json_field("pitchSemitones", &R::pitchSemitones, Presence::defaulted),
                              json_field("formantSemitones", &R::formantSemitones, Presence::defaulted),
                              json_field("intensity", &R::intensity, Presence::defaulted),
                              json_field("mix", &R::mix, Presence::defaulted),
                              json_field("outputTrimDb", &R::outputTrimDb, Presence::defaulted));
}

// The effect a request resolves to.
struct ResolvedVoiceFx {
  PresetId preset = PresetId::unknown;
  float pitch = 0.0f;
  float formant = 0.0f;
  float intensity = 1.0f;
  float mix = 1.0f;
  float output_trim_db = 0.0f;
  // Copied from the preset's catalogue entry; zero in the built-in catalogue.
  std::array<std::uint8_t, 3> settings{};

  bool operator==(const ResolvedVoiceFx&) const = default;
};

// Reads a request from an invoke argument (object or array of 1 to 6
// values); the error is the JSON reader's reason.
[[nodiscard]] core::Expected<VoiceFxRequest, std::string> read_voice_fx_request(const nlohmann::json& value);

[[nodiscard]] ResolvedVoiceFx resolve_voice_fx(const VoiceFxRequest& request);

// The catalogue as the web interface receives it: 29 entries in catalogue order.
[[nodiscard]] nlohmann::ordered_json voice_fx_catalog();

} // namespace vorn
