// The native voice commands invoked by the main page of a real shell, with a
// session in a room of the loopback service: answers, errors, the
// `native-voice` events the page hears, and the generation rule.

#include <gtest/gtest.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>

#include "page_invoke_fixture.h"
#include "voice/commands.h"
#include "voice/native_voice/commands.h"
#include "voice_harness.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "page-invoke-secret-for-tests";

class NativeVoicePage : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    service_ = new livekit_room::loopback::RoomService(voice_test::service_options(kSecret));
    card_ = new voice_test::ScriptedSoundCard();
    auto slot = std::make_shared<AppHandleSlot>();
    auto manager = std::make_shared<NativeVoiceManager>();
    testing::PageHostSetup setup;
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_voice_commands(bodies, VoiceCommandDeps{&runtime, card_->host, session_clip_player(slot)}));
      NativeVoiceCommandDeps deps{&runtime, slot, card_->host};
      deps.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
      ASSERT_TRUE(register_native_voice_commands(bodies, deps));
    };
    setup.adjust_builder = [slot, manager](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(manager);
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }

  static std::string token() { return voice_test::room_token("page-user", "", "lobby", kSecret); }

  static json clip(const std::vector<int>& bytes) {
    return testing::call_in_page(page(), "try { return { ok: await window.__VORN__.core.invoke("
                                         "'native_voice_play_clip', new Uint8Array(" +
                                             json(bytes).dump() +
                                             ")) }; } catch (e) { return { error: String(e && e.message || e) }; }")
        .value_or(json{{"error", "<no answer>"}});
  }

  static std::vector<int> session_clip(std::uint64_t generation, std::size_t size) {
    std::vector<int> bytes(size, 0);
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<int>((generation >> (8 * i)) & 0xFF);
    return bytes;
  }

  static inline livekit_room::loopback::RoomService* service_ = nullptr;
  static inline voice_test::ScriptedSoundCard* card_ = nullptr;
};

TEST_F(NativeVoicePage, JoinControlsAndLeaveFromTheMainPage) {
  EXPECT_EQ(invoke("native_voice_capability")["ok"],
            (json{{"platform", "linux"},
                  {"available", true},
                  {"incoming_voice_balance", true},
                  {"native_video", true},
                  {"native_screen_audio", true},
                  {"native_screen_audio_selection", true},
                  {"per_person_outputs", true},
                  {"native_camera", true},
                  {"native_media_share", true}}));
  EXPECT_EQ(invoke("native_voice_status")["ok"],
            (json{{"active", false}, {"generation", 0}, {"connected", false}, {"muted", false}, {"deafened", false}}));
  EXPECT_EQ(invoke("native_voice_join", {{"options", {{"generation", 0}, {"url", "ws://x"}, {"token", "t"}}}}),
            (json{{"error", "invalid voice generation"}}));
  const auto unreadable = invoke("native_voice_join", {{"options", {{"generation", 1}, {"token", "hidden-token"}}}});
  ASSERT_TRUE(unreadable.contains("error"));
  EXPECT_NE(unreadable["error"].get<std::string>().find("`options`"), std::string::npos) << unreadable;
  EXPECT_EQ(unreadable["error"].get<std::string>().find("hidden-token"), std::string::npos);

  ASSERT_TRUE(testing::call_in_page(page(), "window.__voice = []; await window.__VORN__.event.listen("
                                            "'native-voice', (e) => window.__voice.push(e.payload)); return true;"));
  const auto joined =
      invoke("native_voice_join", {{"options", {{"generation", 1}, {"url", service_->url()}, {"token", token()}}}});
  ASSERT_EQ(joined, (json{{"ok", 1}}));
  std::optional<json> heard;
  for (int attempt = 0; attempt < 200; ++attempt) {
    heard = testing::call_in_page(page(), "return window.__voice;");
    if (heard && heard->size() >= 3) break;
  }
  ASSERT_TRUE(heard && heard->size() >= 3);
  EXPECT_EQ((*heard)[0], (json{{"type", "state"}, {"generation", 1}, {"state", "connecting"}, {"reason", nullptr}}));
  EXPECT_EQ((*heard)[1], (json{{"type", "state"}, {"generation", 1}, {"state", "connected"}, {"reason", nullptr}}));
  EXPECT_EQ((*heard)[2]["type"], "participants");
  EXPECT_EQ((*heard)[2]["participants"][0]["identity"], "page-user");
  EXPECT_EQ(invoke("native_voice_status")["ok"],
            (json{{"active", true}, {"generation", 1}, {"connected", true}, {"muted", false}, {"deafened", false}}));

  // Stale generations answer null and change nothing; a live one switches.
  EXPECT_EQ(invoke("native_voice_set_muted", {{"muted", true}, {"generation", 7}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(invoke("native_voice_status")["ok"]["muted"].get<bool>());
  EXPECT_EQ(invoke("native_voice_set_muted", {{"muted", true}, {"generation", 1}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(invoke("native_voice_status")["ok"]["muted"].get<bool>());
  EXPECT_EQ(invoke("native_voice_set_input_volume",
                   {{"volume", 5}, {"outputVolume", 5}, {"outputSide", "sideways"}, {"generation", 1}})["error"]
                .is_string(),
            true);
  EXPECT_EQ(invoke("native_voice_set_input_volume",
                   {{"volume", 5}, {"outputVolume", 5}, {"outputSide", "left"}, {"generation", 1}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("native_voice_set_recording_consent",
                   {{"consents", {{"not-an-id", "token1234"}}}, {"generation", 1}}),
            (json{{"error", "malformed recording consent"}}));
  EXPECT_EQ(invoke("native_voice_set_devices", {{"inputDevice", nullptr}, {"outputDevice", nullptr}, {"generation", 1}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("native_voice_restart_audio", {{"generation", 6}}), (json{{"ok", nullptr}}));

  // Clips: a live 16-byte clip is taken, 17 bytes are malformed, 8 zero
  // bytes go to the one-shot parser.
  EXPECT_EQ(clip(session_clip(1, 16)), (json{{"ok", nullptr}}));
  EXPECT_EQ(clip(session_clip(1, 17)), (json{{"error", "malformed clip"}}));
  EXPECT_EQ(clip(std::vector<int>(8, 0)), (json{{"error", "malformed clip"}}));

  EXPECT_EQ(invoke("native_voice_leave", {{"generation", 1}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("native_voice_status")["ok"],
            (json{{"active", false}, {"generation", 2}, {"connected", false}, {"muted", false}, {"deafened", false}}));
  EXPECT_EQ(clip(session_clip(1, 16)), (json{{"error", "voice session ended"}}));
  EXPECT_EQ(invoke("native_voice_join", {{"options", {{"generation", 2}, {"url", service_->url()}, {"token", token()}}}}),
            (json{{"error", "voice join superseded or cancelled"}}));
}

} // namespace
} // namespace vorn
