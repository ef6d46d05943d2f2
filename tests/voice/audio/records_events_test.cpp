// Voice records on the command boundary, the native-voice event, the voice
// state text, recording consent and the voice phase.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "voice/recording_consent.h"
#include "voice/voice_event.h"
#include "voice/voice_output.h"
#include "voice/voice_phase.h"
#include "voice/voice_records.h"

namespace vorn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(VoiceRecords, JoinOptionsTakeDefaultsAndReportMissingKeysInOrder) {
  auto options = read_join_options(json{{"generation", 3}, {"url", "wss://x"}, {"token", "t"}, {"extra", 1}});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->input_volume, 1.0F);
  EXPECT_EQ(options->output_volume, 1.0F);
  EXPECT_EQ(options->output_side, OutputSide::both);
  EXPECT_TRUE(options->processing.echo_cancellation && options->processing.noise_suppression &&
              options->processing.auto_gain_control);
  EXPECT_FALSE(options->processing.vexilor);
  EXPECT_FALSE(options->processing.vexilor_strength);
  EXPECT_FALSE(options->input_device || options->output_device || options->e2ee_key || options->max_audio_bitrate);
  EXPECT_TRUE(options->user_volumes.empty());

  const std::vector<std::pair<json, std::string>> missing = {
      {json{{"generation", 1}, {"token", "t"}}, "missing field `url`"},
      {json{{"token", "t"}}, "missing field `generation`"},
      {json{{"generation", 1}, {"url", "u"}}, "missing field `token`"},
  };
  for (const auto& [value, text] : missing) {
    auto read = read_join_options(value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), text) << value.dump();
  }
  auto with_null_key = read_join_options(json{{"generation", 1}, {"url", "u"}, {"token", "t"}, {"e2ee_key", nullptr}});
  ASSERT_TRUE(with_null_key);
  EXPECT_FALSE(with_null_key->e2ee_key);
}

TEST(VoiceRecords, RefusedValuesEachWithTheirOwnMessage) {
  const json base = {{"generation", 1}, {"url", "u"}, {"token", "t"}};
  json processing_null = base;
  processing_null["processing"] = nullptr;
  json volumes_null = base;
  volumes_null["user_volumes"] = nullptr;
  auto a = read_join_options(processing_null);
  auto b = read_join_options(volumes_null);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_NE(a.error(), b.error());

  auto side = core::json_bind<OutputSide>(json("Left"));
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().message.rfind("unknown variant `Left`, expected", 0), 0U) << side.error().message;

  auto settings = core::json_bind<PeerAudioSettings>(
      json{{"inputGain", 1}, {"outputGain", 1}, {"outputSide", "both"}, {"balanceIncomingVoices", false},
           {"deafened", false}, {"volume", 1}});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message.rfind("unknown field `volume`, expected", 0), 0U) << settings.error().message;
  auto without_input = core::json_bind<PeerAudioSettings>(
      json{{"inputGain", 1}, {"outputGain", 1}, {"outputSide", "both"}, {"balanceIncomingVoices", false},
           {"deafened", false}});
  ASSERT_TRUE(without_input);
  EXPECT_FALSE(without_input->inputDevice);

  for (const json& channel : {json(70000), json(-1), json(1.5)}) {
    EXPECT_FALSE(core::json_bind<NativeOutputRoute>(json{{"device", "d"}, {"channel", channel}})) << channel;
  }
  auto no_channel = core::json_bind<NativeOutputRoute>(json{{"device", "d"}, {"channel", nullptr}});
  ASSERT_TRUE(no_channel);
  EXPECT_FALSE(no_channel->channel);
  auto media = core::json_bind<MediaListening>(json::object());
  ASSERT_TRUE(media);
  EXPECT_EQ(media->default_volume, 0.0F);
}

TEST(VoiceRecords, SecretsOfTheRoomNeverAppearInBindingErrors) {
  for (const json& token : {json(918273645), json::array({"s3cr3t-token"}), json{{"k", "s3cr3t-token"}}}) {
    auto read = read_join_options(json{{"generation", 1}, {"url", "u"}, {"token", token}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().find("918273645"), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("s3cr3t"), std::string::npos) << read.error();
  }
  auto key = read_join_options(json{{"generation", 1}, {"url", "u"}, {"token", "t"}, {"e2ee_key", 424242}});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().find("424242"), std::string::npos) << key.error();
  auto array_form = read_join_options(json::array({1, "u", 77777}));
  ASSERT_FALSE(array_form);
  EXPECT_EQ(array_form.error().find("77777"), std::string::npos) << array_form.error();
}

struct Recorded {
  std::vector<std::string> breadcrumbs;
  std::vector<std::string> events;
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
  VoicePhaseLog phase{[this] { return now; }, [this](std::string_view line) { breadcrumbs.emplace_back(line); }};
  VoiceEventEmitter emitter = [this](std::string_view name, const std::string& text) -> core::Expected<void, std::string> {
    EXPECT_EQ(name, "native-voice");
    events.push_back(text);
    return {};
  };
};

TEST(NativeVoiceEvent, JsonByteForByteAndPhaseBookkeeping) {
  Recorded r;
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::state(7, "connected"));
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::device_ready(7, "output"));
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::local_level(7, std::nanf("")));
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::error(7, "input", "no microphone found"));
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::state(7, "disconnected", "SignalClose"));
  emit_native_voice_event(r.emitter, r.phase, NativeVoiceEvent::state(0, "connected"));
  ASSERT_EQ(r.events.size(), 5U);
  EXPECT_EQ(r.events[0], R"({"type":"state","generation":7,"state":"connected","reason":null})");
  EXPECT_EQ(r.events[1], R"({"type":"audio_device_ready","generation":7,"kind":"output"})");
  EXPECT_EQ(r.events[2], R"({"type":"local_level","generation":7,"level":null})");
  EXPECT_EQ(r.events[3], R"({"type":"error","generation":7,"kind":"input","message":"no microphone found"})");
  const std::vector<std::string> crumbs = {
      "native voice: connected gen=7 +0ms",
      "native voice: audio callbacks resumed (output) gen=7 +0ms",
      "native voice: error (input): no microphone found gen=7 +0ms",
      "native voice: disconnected gen=7 +0ms: SignalClose",
  };
  EXPECT_EQ(r.breadcrumbs, crumbs);
}

TEST(VoicePhase, AgesCountFromTheGenerationsFirstPhaseAndTheNoteFollowsIt) {
  Recorded r;
  r.phase.set_phase(0, "join", "");
  r.phase.breadcrumb(0, "audio restart requested");
  r.phase.set_phase(5, "join", "input=default output=default");
  r.now += 1500ms;
  r.phase.set_phase(5, "room connected", "");
  r.now += 10840ms;
  EXPECT_EQ(r.phase.note(), "phase=room connected gen=5 12.3s since join");
  r.phase.set_phase(6, "join", "");
  const std::vector<std::string> crumbs = {
      "native voice: audio restart requested gen=0 +0ms",
      "native voice: join gen=5 +0ms: input=default output=default",
      "native voice: room connected gen=5 +1500ms",
      "native voice: join gen=6 +0ms",
  };
  EXPECT_EQ(r.breadcrumbs, crumbs);
  r.phase.set_phase(6, "torn down", "");
  EXPECT_FALSE(r.phase.note());
}

TEST(VoiceState, KeysInOrderAndOnlyWhenSet) {
  VoiceOutputShared shared(1, false, false, OutputSide::both, 1, 1, {}, {});
  EXPECT_EQ(voice_state_json(shared), R"({"muted":false,"deafened":false})");
  shared.separate_output_allowed = true;
  shared.consent.consents["00000000-0000-0000-0000-00000000000b"] = "tokenBBBB";
  shared.consent.consents["00000000-0000-0000-0000-00000000000a"] = "tokenAAAA";
  EXPECT_EQ(voice_state_json(shared),
            R"({"muted":false,"deafened":false,"separateOutput":true,"recordingConsent":{"00000000-0000-0000-0000-00000000000a":"tokenAAAA","00000000-0000-0000-0000-00000000000b":"tokenBBBB"}})");
  shared.separate_output_allowed = false;
  shared.muted = true;
  shared.consent.consents.clear();
  shared.consent.declined = {"00000000-0000-0000-0000-00000000000c"};
  EXPECT_EQ(voice_state_json(shared),
            R"({"muted":true,"deafened":false,"recordingDeclined":["00000000-0000-0000-0000-00000000000c"]})");
}

std::string uuid(int n, bool upper = false) {
  char text[40];
  std::snprintf(text, sizeof text, upper ? "%08X-ABCD-0000-0000-%012X" : "%08x-abcd-0000-0000-%012x", n, n);
  return text;
}

TEST(RecordingConsent, LimitsFormsAndNormalisation) {
  std::unordered_map<std::string, std::string> consents;
  for (int i = 0; i < 32; ++i) consents[uuid(i)] = "token" + std::to_string(1000 + i);
  EXPECT_TRUE(validate_recording_consent(consents, {}));
  consents["not a uuid"] = "-";
  EXPECT_EQ(validate_recording_consent(consents, {}).error(), "at most 32 recording consents");

  auto upper = validate_recording_consent({{uuid(10, true), "Tok3nABC"}}, {});
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->consents.begin()->first, uuid(10));
  EXPECT_EQ(upper->consents.begin()->second, "Tok3nABC");

  std::string shifted = uuid(1);
  std::swap(shifted[8], shifted[9]);  // the hyphen at byte 9
  for (const auto& [key, token] : std::vector<std::pair<std::string, std::string>>{
           {uuid(1), "abcdefg"}, {uuid(1), std::string(65, 'a')}, {uuid(1), "abcd-efgh"}, {uuid(1), "abcd_efgh"},
           {shifted, "abcdefgh"}}) {
    auto refused = validate_recording_consent({{key, token}}, {});
    ASSERT_FALSE(refused) << key << " " << token;
    EXPECT_EQ(refused.error(), "malformed recording consent");
  }
  EXPECT_TRUE(validate_recording_consent({{uuid(1), std::string(64, 'a')}}, {}));

  auto declined = validate_recording_consent({}, {uuid(3), uuid(4), uuid(3, true)});
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->declined, (std::vector<std::string>{uuid(3), uuid(4)}));
  EXPECT_EQ(validate_recording_consent({}, {"x"}).error(), "malformed recording decline");
  EXPECT_EQ(validate_recording_consent({{"x", "y"}}, {"x"}).error(), "malformed recording consent");
}

} // namespace
} // namespace vorn
