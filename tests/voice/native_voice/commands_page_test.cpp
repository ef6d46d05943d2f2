// The native voice commands invoked by the main page of a real shell, with a
// session in a room of the loopback service: answers, errors, the
// `native-voice` events the page hears, and the generation rule.

#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <vorn/core/clock.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>

#include "desktop/global_keys/commands.h"
#include "media_windows/twitch_sign_in_window.h"
#include "media_windows/youtube_player.h"
#include "page_invoke_fixture.h"
#include "voice/commands.h"
#include "voice/native_voice/commands.h"
#include "voice_harness.h"
#include "room_page_fixture.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using nlohmann::json;

// The Node peer signs its own tokens with this secret.
constexpr const char* kSecret = livekit_room::node_peer::kSecret;

class NativeVoicePage : public testing::RoomPageTest {
 protected:
  static void SetUpTestSuite() {
    start_room_service(kSecret);
    card_ = new voice_test::ScriptedSoundCard();
    auto slot = std::make_shared<AppHandleSlot>();
    auto manager = std::make_shared<NativeVoiceManager>();
    testing::PageHostSetup setup;
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_voice_commands(
          bodies, VoiceCommandDeps{&runtime, card_->host, session_clip_player(slot), session_clip_stopper(slot)}));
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

  // Keeps every payload of `event` the page hears, as the text JSON.stringify
  // writes of it: the members in the order they reached the page.
  static void record_in_page(const std::string& event) {
    ASSERT_TRUE(testing::call_in_page(page(), "window.__heard = window.__heard || {}; const name = " +
                                                  json(event).dump() +
                                                  "; window.__heard[name] = []; await window.__VORN__.event.listen("
                                                  "name, (e) => window.__heard[name].push(JSON.stringify(e.payload)));"
                                                  " return true;"));
  }
  static std::vector<std::string> heard_in_page(const std::string& event, std::size_t at_least) {
    std::optional<json> heard;
    for (int attempt = 0; attempt < 200; ++attempt) {
      heard = testing::call_in_page(page(), "return window.__heard[" + json(event).dump() + "];");
      if (heard && heard->is_array() && heard->size() >= at_least) break;
    }
    return heard && heard->is_array() ? heard->get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  static inline voice_test::ScriptedSoundCard* card_ = nullptr;
};

TEST_F(NativeVoicePage, JoinControlsAndLeaveFromTheMainPage) {
  EXPECT_EQ(invoke("native_voice_capability")["ok"],
            (json{{"available", true},
                  {"platform", "linux"},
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
  // The audio thread's "audio_device_ready" events come from the devices'
  // first callbacks, in any order with the room's events.
  std::optional<json> heard, room;
  const auto room_events = [](const json& all) {
    json events = json::array();
    for (const auto& event : all) {
      if (event["type"] != "audio_device_ready") events.push_back(event);
    }
    return events;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    heard = testing::call_in_page(page(), "return window.__voice;");
    if (heard && (room = room_events(*heard))->size() >= 3) break;
  }
  ASSERT_TRUE(room && room->size() >= 3) << (heard ? heard->dump() : "nothing heard");
  EXPECT_EQ((*room)[0], (json{{"type", "state"}, {"generation", 1}, {"state", "connecting"}, {"reason", nullptr}}));
  EXPECT_EQ((*room)[1], (json{{"type", "state"}, {"generation", 1}, {"state", "connected"}, {"reason", nullptr}}));
  EXPECT_EQ((*room)[2]["type"], "participants");
  EXPECT_EQ((*room)[2]["participants"][0]["identity"], "page-user");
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

// Every event whose members have a fixed order reaches the page in that
// order, and so does the capability answer.
TEST_F(NativeVoicePage, OrderedPayloadsReachThePageInTheirOrder) {
  const auto voice = shell_voice_emitter(*app_);
  const auto keys = shell_voice_key_sink(*app_);
  global_keys::VoiceKeyEmitter key_events(std::make_shared<core::ManualClock>());
  const std::string player_id = "0123abcd-0123-abcd-0123-0123456789ab";
  global_keys::GlobalKeysStatus status;
  status.backend = "portal";
  status.portal = global_keys::PortalKeysStatus{"bound", true, {"F9", std::nullopt, std::nullopt, std::nullopt}};

  struct Row {
    std::string event;
    std::function<void()> send;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"native-voice",
       [&] {
         ASSERT_TRUE(voice(kNativeVoiceEvent, native_voice_event_json(NativeVoiceEvent::state(7, "connected"))));
       },
       R"({"type":"state","generation":7,"state":"connected","reason":null})"},
      {"native-voice",
       [&] {
         ASSERT_TRUE(voice(kNativeVoiceEvent,
                           native_voice_event_json(NativeVoiceEvent::error(7, "room", "connect: refused"))));
       },
       R"({"type":"error","generation":7,"kind":"room","message":"connect: refused"})"},
      {"ptt://press",
       [&] {
         auto [name, payload] = *key_events.handle({global_keys::VoiceKeyEvent::Kind::press, 0, 0, "x11"});
         keys(name, payload);
       },
       R"({"source":"x11"})"},
      {"ptt://release",
       [&] {
         auto [name, payload] = *key_events.handle({global_keys::VoiceKeyEvent::Kind::release, 0, 0, "watchdog"});
         keys(name, payload);
       },
       R"({"source":"watchdog","held_ms":0})"},
      {"hotkey://toggle",
       [&] {
         auto [name, payload] = *key_events.handle({global_keys::VoiceKeyEvent::Kind::toggle, 2, 11, "portal"});
         keys(name, payload);
       },
       R"({"action":"screenShare","source":"portal","generation":11})"},
      {"global-keys://status", [&] { keys(global_keys::kStatusEvent, global_keys::to_json(status)); },
       R"({"backend":"portal","access":"granted","portal":{"state":"bound","canConfigure":true,)"
       R"("triggers":{"ptt":"F9","mute":null,"deafen":null,"screenShare":null}}})"},
      {"twitch-oauth:callback",
       [&] { emit_twitch_callback(*app_, TwitchOAuthCallback{"zebra", std::nullopt, "access_denied"}); },
       R"({"code":"zebra","state":null,"error":"access_denied"})"},
      {"youtube-player-state",
       [&] {
         PlayerSnapshot snapshot{player_id, "main", true, 1, 2.5, 10.5, std::nullopt, false};
         ASSERT_TRUE(youtube_player_snapshot(*app_, youtube_player_label("main", player_id), snapshot));
       },
       R"({"id":")" + player_id + R"(","owner":"main","ready":true,"state":1,"time":2.5,"duration":10.5,)"
       R"("error":null,"live":false})"},
  };
  std::map<std::string, std::size_t> sent;
  for (const auto& row : rows) {
    if (sent.emplace(row.event, 0).second) record_in_page(row.event);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event + " " + row.text);
    row.send();
    const auto heard = heard_in_page(row.event, ++sent[row.event]);
    ASSERT_EQ(heard.size(), sent[row.event]);
    EXPECT_EQ(heard.back(), row.text);
  }

  const auto capability = testing::call_in_page(
      page(), "return JSON.stringify(await window.__VORN__.core.invoke('native_voice_capability'));");
  ASSERT_TRUE(capability && capability->is_string());
  EXPECT_EQ(capability->get<std::string>(),
            R"({"available":true,"platform":"linux","incoming_voice_balance":true,"native_video":true,)"
            R"("native_screen_audio":true,"native_screen_audio_selection":true,"per_person_outputs":true,)"
            R"("native_camera":true,"native_media_share":true})");
}

// A clip mixed into the session stops at the next block once the page asks,
// and only the clip it names.
TEST_F(NativeVoicePage, StoppingASessionClipSilencesItAtOnce) {
  const auto joined =
      invoke("native_voice_join", {{"options", {{"generation", 5}, {"url", service_->url()}, {"token", token()}}}});
  ASSERT_EQ(joined, (json{{"ok", 5}}));
  // Ten seconds of 600 Hz at half scale, clip id 9, built in the page.
  const auto played = testing::call_in_page(
      page(),
      "const frames = 480000; const bytes = new Uint8Array(16 + frames * 4); const view = new DataView(bytes.buffer);"
      "view.setBigUint64(0, 5n, true); view.setFloat32(8, 1.0, true); view.setUint32(12, 9, true);"
      "for (let i = 0; i < frames; i++) { const s = Math.round(16384 * Math.sin(2 * Math.PI * 600 * i / 48000));"
      "  view.setInt16(16 + 4 * i, s, true); view.setInt16(18 + 4 * i, s, true); }"
      "try { return { ok: await window.__VORN__.core.invoke('native_voice_play_clip', bytes) }; }"
      "catch (e) { return { error: String(e && e.message || e) }; }");
  ASSERT_EQ(played, (json{{"ok", nullptr}}));
  auto loud = [&] { return voice_test::measure_tone(card_->played(std::chrono::milliseconds(50))).rms; };
  // Waits on the card's own playing, not the wall clock.
  auto after_playing = [&](std::chrono::milliseconds span) {
    ASSERT_TRUE(card_->wait_played(card_->played_frames(), span)) << "the speakers stopped being driven";
  };
  bool playing = false;
  for (int i = 0; i < 300 && !playing; ++i) {
    after_playing(std::chrono::milliseconds(10));
    playing = loud() > 0.2;
  }
  ASSERT_TRUE(playing) << "the clip never reached the speakers";

  EXPECT_EQ(invoke("native_voice_stop_clips", {{"generation", 5}, {"ids", {8}}}), (json{{"ok", nullptr}}));
  after_playing(std::chrono::milliseconds(100));
  EXPECT_GT(loud(), 0.2) << "another id stops nothing";
  EXPECT_EQ(invoke("native_voice_stop_clips", {{"generation", 5}, {"ids", {9}}}), (json{{"ok", nullptr}}));
  after_playing(std::chrono::milliseconds(100));
  EXPECT_LT(loud(), 1e-3) << "still playing 100 ms of played sound after the stop";
  EXPECT_EQ(invoke("native_voice_leave", {{"generation", 5}}), (json{{"ok", nullptr}}));
}

// A join with a key from the page: LiveKit's Node SDK with the same key
// hears our tone and we hear its tone, through sealed frames only.
TEST_F(NativeVoicePage, AnEncryptedJoinFromThePageHearsAPeerWithTheSameKey) {
  ASSERT_TRUE(voice_test::has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  livekit_room::node_peer::NodePeer peer(service_->url(), "node-peer", {"VORN_LK_E2EE_KEY=page room key"});
  ASSERT_TRUE(peer.wait_for("connected"));
  peer.command({{"op", "publish_tone"}});
  ASSERT_TRUE(peer.wait_for("tone_published"));
  const auto before = service_->relayed_frames();
  const auto joined = invoke("native_voice_join", {{"options",
                                                    {{"generation", 7},
                                                     {"url", service_->url()},
                                                     {"token", token()},
                                                     {"e2ee_key", "page room key"},
                                                     {"max_audio_bitrate", 32000}}}});
  ASSERT_EQ(joined, (json{{"ok", 7}}));
  const auto tone = peer.wait_for("tone");
  ASSERT_TRUE(tone);
  EXPECT_EQ((*tone)["identity"], "page-user");
  EXPECT_NEAR((*tone)["hz"].get<double>(), 1000.0, 30.0) << tone->dump();
  EXPECT_GT((*tone)["rms"].get<double>(), 500.0) << tone->dump();
  bool heard = false;
  for (int i = 0; i < 600 && !heard; ++i) {
    ASSERT_TRUE(card_->wait_played(card_->played_frames(), std::chrono::milliseconds(50)));
    const auto measured = voice_test::measure_tone(card_->played(std::chrono::milliseconds(1000)));
    heard = std::abs(measured.frequency_hz - 440.0) < 15.0 && measured.rms > 0.02;
  }
  EXPECT_TRUE(heard) << "the peer's tone never reached our speakers";
  const auto after = service_->relayed_frames();
  EXPECT_GT(after.frames - before.frames, 100U);
  EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames);
  EXPECT_EQ(invoke("native_voice_leave", {{"generation", 7}}), (json{{"ok", nullptr}}));
  peer.command({{"op", "leave"}});
}

TEST_F(NativeVoicePage, AnUnreadableRouteIsTheBindingError) {
  const auto answer = invoke("native_voice_set_user_output",
                             {{"identity", "someone"}, {"route", {{"device", "x"}, {"channel", 70000}}}, {"generation", 1}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
      "invalid args `route` for command `native_voice_set_user_output`: "))
      << answer;
  EXPECT_EQ(invoke("native_voice_set_user_output", {{"identity", "someone"}, {"route", nullptr}, {"generation", 1}}),
            (json{{"ok", nullptr}}));
}

} // namespace
} // namespace vorn
