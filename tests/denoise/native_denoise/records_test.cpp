// The records of the native denoise surface: engine parameters, voice effect
// requests and their resolution, and the catalogue.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "denoise/native_denoise/start_options.h"
#include "denoise/native_denoise/voice_fx.h"

namespace vorn {
namespace {

using nlohmann::json;

TEST(DenoiseParamsRecord, DefaultsArraysAndRefusals) {
  auto defaults = read_denoise_params(json::object());
  ASSERT_TRUE(defaults.has_value());
  for (const auto& given : {json::object(), json::array()}) {
    auto p = read_denoise_params(given);
    ASSERT_TRUE(p.has_value()) << given;
    EXPECT_EQ(p->strength, 1.0f);
    EXPECT_EQ(p->max_attenuation_db, 60.0f);
    EXPECT_TRUE(p->keyboard_assist);
    EXPECT_TRUE(p->echo_assist);
  }
  auto partial = read_denoise_params(json::array({0.3, 40, false}));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->strength, 0.3f);
  EXPECT_EQ(partial->max_attenuation_db, 40.0f);
  EXPECT_FALSE(partial->keyboard_assist);
  EXPECT_TRUE(partial->echo_assist);
  auto integer = read_denoise_params(json{{"strength", 1}, {"other", "x"}});
  ASSERT_TRUE(integer.has_value());
  EXPECT_EQ(integer->strength, 1.0f);

  EXPECT_FALSE(read_denoise_params(json::array({1, 60, true, true, 5})).has_value());
  EXPECT_FALSE(read_denoise_params(json{{"strength", nullptr}}).has_value());
  EXPECT_FALSE(read_denoise_params(json::array({nullptr})).has_value());
  auto repeated = read_denoise_params_text(R"({"strength":0.5,"strength":0.6})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().find("duplicate field `strength`"), std::string::npos) << repeated.error();
  auto wrong = read_denoise_params(json("loud"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("struct DenoiseParams"), std::string::npos) << wrong.error();
}

TEST(VoiceFxRequestRecord, ReadsObjectsAndArraysAndRefusesBadPresets) {
  auto robot = read_voice_fx_request(json{{"preset", "robot"}, {"mix", nullptr}, {"extra", 1}});
  ASSERT_TRUE(robot.has_value()) << robot.error();
  EXPECT_EQ(robot->preset, PresetId::robot);
  EXPECT_FALSE(robot->mix.has_value());
  auto pair = read_voice_fx_request(json::array({"pitch_up", 4}));
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->pitchSemitones, 4.0f);
  EXPECT_FALSE(pair->formantSemitones.has_value());
  EXPECT_TRUE(read_voice_fx_request(json{{"preset", "unknown"}}).has_value());

  for (const json& bad : {json{{"preset", "Robot"}}, json{{"preset", 5}}, json::object(), json::array(),
                          json::array({"clean", 1, 2, 3, 4, 5, 6}), json{{"preset", "clean"}, {"mix", "x"}}}) {
    EXPECT_FALSE(read_voice_fx_request(bad).has_value()) << bad;
  }
  auto unnamed = read_voice_fx_request(json(3));
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_NE(unnamed.error().find("struct VoiceFxRequest"), std::string::npos) << unnamed.error();
}

TEST(VoiceFxRequestRecord, ResolvesAgainstThePresetDefaults) {
  EXPECT_EQ(resolve_voice_fx({PresetId::helium}), (ResolvedVoiceFx{PresetId::helium, 6, 0, 1.0f, 1, 0, {}}));
  VoiceFxRequest helium{PresetId::helium};
  helium.pitchSemitones = 2;
  EXPECT_EQ(resolve_voice_fx(helium), (ResolvedVoiceFx{PresetId::helium, 2, 0, 1.0f, 1, 0, {}}));
  EXPECT_EQ(resolve_voice_fx({PresetId::scrambled}), (ResolvedVoiceFx{PresetId::scrambled, 3.5f, -4.5f, 1.0f, 1, 0, {}}));
  EXPECT_EQ(resolve_voice_fx({PresetId::unknown}), (ResolvedVoiceFx{PresetId::unknown, 0, 0, 1, 1, 0, {}}));
}

TEST(VoiceFxCatalog, HasTwentyNineEntriesInCatalogueOrder) {
  auto catalog = voice_fx_catalog();
  ASSERT_EQ(catalog.size(), 29u);
  EXPECT_EQ(catalog[25]["id"], "autotune");
  EXPECT_EQ(catalog[0].dump(),
            R"({"id":"clean","displayName":"Clean","description":"No effect; transparent passthrough.","category":"neutral","tunable":["OutputTrim"]})");
  EXPECT_EQ(catalog[15].dump(),
            R"({"id":"demon","displayName":"Demon","description":"Deep, doubled and unholy, in a dark room.","category":"paranormal","tunable":["Pitch","Formant","Intensity","Mix","OutputTrim"]})");
  EXPECT_EQ(catalog[10]["tunable"], (json::array({"Pitch", "Mix", "OutputTrim"})));
  EXPECT_EQ(catalog[14]["tunable"], (json::array({"Formant", "Intensity", "Mix", "OutputTrim"})));
}

TEST(StartOptions, NormalisesTheRequest) {
  auto options = bind_start_options(json{{"sampleRate", 48000},
                                         {"engine", "Neural"},
                                         {"aecInitialDelayMs", 500},
                                         {"vexilor", {{"strength", 0.4}, {"keyboard_assist", true}}},
                                         {"neural", {{"strength", 0.9}}},
                                         {"voiceFx", {{"preset", "helium"}}}});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->engine, DenoiseEngineChoice::neural);
  EXPECT_EQ(options->aec_initial_delay_ms, 500u);
  EXPECT_EQ(options->params.strength, 0.4f);
  EXPECT_FALSE(options->params.keyboard_assist);
  EXPECT_TRUE(options->browser_ns_active);
  EXPECT_EQ(options->voice_fx, (ResolvedVoiceFx{PresetId::helium, 6, 0, 1.0f, 1, 0, {}}));
  auto dropped = bind_start_options(json{{"sampleRate", 1}, {"aecInitialDelayMs", 501}, {"engine", " maxine"}});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->aec_initial_delay_ms.has_value());
  EXPECT_EQ(dropped->engine, DenoiseEngineChoice::none);
  EXPECT_EQ(bind_start_options(json{{"sampleRate", 1}, {"engine", "MAXINE"}})->engine, DenoiseEngineChoice::maxine);
}

} // namespace
} // namespace vorn
