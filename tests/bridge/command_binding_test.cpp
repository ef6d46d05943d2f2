#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/command_binding.h"
#include "bridge/command_lookup.h"

namespace vorn {
namespace {

class FakeSite : public CallSite {
 public:
  bool qualifies = true;
  bool states = true;
  bool calling_window_qualifies() const override { return qualifies; }
  bool has_managed_state(ManagedState) const override { return states; }
  std::string window_label() const override { return "main"; }
};

std::string bind_error(std::string_view command, CommandPayload payload,
                       std::shared_ptr<FakeSite> site = std::make_shared<FakeSite>()) {
  CommandRequest request{std::string(command), std::move(payload), {}, site};
  auto bound = bind_arguments(*find_command(command), request);
  return bound ? std::string() : bound.error();
}

struct BindCase {
  const char* command;
  const char* payload;  // JSON text
  const char* error;    // empty: binds
};

TEST(CommandBinding, KeyedArgumentsFollowTheReaderForms) {
  const std::vector<BindCase> cases = {
      {"set_launcher_badge", R"({"count":0})", ""},
      {"set_launcher_badge", R"({"count":4294967295})", ""},
      {"set_launcher_badge", R"({"count":-1})",
       "invalid args `count` for command `set_launcher_badge`: invalid value: integer `-1`, expected u32"},
      {"set_launcher_badge", R"({"count":4294967296})",
       "invalid args `count` for command `set_launcher_badge`: invalid value: integer `4294967296`, expected u32"},
      {"set_launcher_badge", R"({"count":2.5})",
       "invalid args `count` for command `set_launcher_badge`: invalid type: floating point `2.5`, expected u32"},
      {"set_launcher_badge", R"({"Count":1})",
       "invalid args `count` for command `set_launcher_badge`: command set_launcher_badge missing required key count"},
      {"set_launcher_badge", R"([1])",
       "invalid args `count` for command `set_launcher_badge`: command set_launcher_badge missing required key count"},
      {"ptt_bind", R"({})",
       "invalid args `codes` for command `ptt_bind`: command ptt_bind missing required key codes"},
      {"ptt_bind", R"({"codes":["KeyA",3]})",
       "invalid args `codes` for command `ptt_bind`: invalid type: integer `3`, expected a string"},
      {"mark_exit_intent", R"({"kind":null})",
       "invalid args `kind` for command `mark_exit_intent`: invalid type: null, expected a string"},
      {"voice_update_rejoin_save", R"({"snapshot":null})", ""},
      {"tray_update_unread", R"({"count":1})", ""},
      {"tray_update_unread", R"({"count":1,"channelActivity":null})", ""},
      {"tray_update_unread", R"({"count":1,"channelActivity":"yes"})",
       "invalid args `channelActivity` for command `tray_update_unread`: invalid type: string \"yes\", expected a boolean"},
      {"set_startup_prefs", R"({"prefs":{"start_minimized":true}})", ""},
      {"set_startup_prefs", R"({"prefs":[true,false]})", ""},
      {"set_startup_prefs", R"({"prefs":[true,false,true]})",
       "invalid args `prefs` for command `set_startup_prefs`: invalid length 3, expected fewer elements in array"},
      {"set_startup_prefs", R"({"prefs":[true]})",
       "invalid args `prefs` for command `set_startup_prefs`: invalid length 1, expected struct StartupPrefsPatch with 2 elements"},
      {"set_startup_prefs", R"({"prefs":{"close_quits":1}})",
       "invalid args `prefs` for command `set_startup_prefs`: invalid type: integer `1`, expected a boolean"},
      {"set_startup_prefs", R"({"prefs":"yes"})",
       "invalid args `prefs` for command `set_startup_prefs`: invalid type: string \"yes\", expected struct StartupPrefsPatch"},
      {"set_window_frame", R"({"frame":"system"})", ""},
      {"set_window_frame", R"({"frame":"native"})",
       "invalid args `frame` for command `set_window_frame`: unknown variant `native`, expected `vorn` or `system`"},
      {"native_voice_set_input_volume",
       R"({"volume":1,"outputVolume":1,"outputSide":"middle","generation":1})",
       "invalid args `outputSide` for command `native_voice_set_input_volume`: unknown variant `middle`, expected one of `both`, `left`, `right`"},
      {"peerweave_call_media_set_muted", R"({"accountId":5,"id":"x","muted":"no","deafened":false,"revision":1})",
       "invalid args `accountId` for command `peerweave_call_media_set_muted`: invalid type: integer `5`, expected a string"},
      {"peerweave_direct_mirrors_configure", R"({"localDeviceId":3,"peers":7})",
       "invalid args `accountId` for command `peerweave_direct_mirrors_configure`: command peerweave_direct_mirrors_configure missing required key accountId"},
      {"streamdeck_complete_request", R"({"id":"a","result":null})", ""},
      {"ptt_unbind", R"(null)", ""},
      {"desktop_session_locked", R"("anything")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_error(c.command, nlohmann::json::parse(c.payload)), c.error)
        << c.command << " " << c.payload;
  }
}

TEST(CommandBinding, BytesPayloadRefusesKeyedArgumentsOnly) {
  EXPECT_EQ(bind_error("ptt_bind", RawBytes{1, 2}),
            "invalid args `codes` for command `ptt_bind`: command ptt_bind expected a value for key "
            "codes but the IPC call used a bytes payload");
  EXPECT_EQ(bind_error("voice_update_rejoin_save", RawBytes{}),
            "invalid args `snapshot` for command `voice_update_rejoin_save`: command "
            "voice_update_rejoin_save expected a value for key snapshot but the IPC call used a bytes payload");
  EXPECT_EQ(bind_error("ptt_unbind", RawBytes{1}), "");
  EXPECT_EQ(bind_error("write_clipboard_png", RawBytes{1}), "");
}

TEST(CommandBinding, InjectedItemsFailWithTheirOwnTexts) {
  auto site = std::make_shared<FakeSite>();
  site->qualifies = false;
  for (const char* command : {"set_app_icon", "tray_update_status", "voice_update_rejoin_take"}) {
    EXPECT_EQ(bind_error(command, nlohmann::json::object(), site), kNotWebviewWindowText) << command;
  }
  // The window comes first: a bad window hides bad arguments.
  EXPECT_EQ(bind_error("peerweave_tor_close", nlohmann::json::object(), site), kNotWebviewWindowText);
  auto stateless = std::make_shared<FakeSite>();
  stateless->states = false;
  EXPECT_EQ(bind_error("native_voice_status", nlohmann::json::object(), stateless),
            "state not managed for field `state` on command `native_voice_status`. Register the "
            "state while the application is assembled.");
  EXPECT_EQ(bind_error("get_window_frame", RawBytes{}, stateless), "");
}

TEST(CommandBinding, BoundValuesKeepTheirTypes) {
  CommandRequest request{"youtube_player_layout",
                         nlohmann::json::parse(R"({"id":"p","x":1,"y":2.5,"w":3,"h":4,"visible":true,"viewportW":null})"),
                         {},
                         std::make_shared<FakeSite>()};
  auto bound = bind_arguments(*find_command("youtube_player_layout"), request);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound->get<std::string>("id"), "p");
  EXPECT_DOUBLE_EQ(*bound->get<double>("x"), 1.0);
  EXPECT_TRUE(*bound->get<bool>("visible"));
  EXPECT_NE(bound->get<std::monostate>("viewportW"), nullptr);
  EXPECT_NE(bound->get<std::monostate>("panelVisible"), nullptr);
}

TEST(CommandAnswer, WritesTheForms) {
  EXPECT_EQ(CommandAnswer::value(std::numeric_limits<double>::quiet_NaN()).text(), "null");
  EXPECT_EQ(CommandAnswer::value(std::numeric_limits<double>::infinity()).text(), "null");
  EXPECT_EQ(CommandAnswer::value(nullptr).text(), "null");
  EXPECT_EQ(CommandAnswer::error("windows only").json_text(), "\"windows only\"");
  const auto broken = CommandAnswer::value(std::string("\xff\xfe"));
  EXPECT_TRUE(broken.is_error());
  EXPECT_FALSE(broken.text().empty());
}

} // namespace
} // namespace vorn
