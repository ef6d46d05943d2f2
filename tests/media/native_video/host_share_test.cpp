// The screen and camera commands as the host's main page invokes them, with
// every module's command bodies and managed state as the host assembles
// them: a voice session joined from the page lends its share state and room
// to the video commands, the Node SDK sees the screen track come and go, and
// the camera start reaches the camera (there is none on this machine).

#include <gtest/gtest.h>
#include <vorn/core/json_record.h>

#include "media/native_video/share_options.h"
#include "host_page_setup.h"
#include "node_peer.h"
#include "room_page_fixture.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using livekit_room::node_peer::kSecret;
using livekit_room::node_peer::NodePeer;
using nlohmann::json;

constexpr const char* kUs = "host-user";
constexpr int kScreenSource = 3;

class HostShare : public testing::RoomPageTest {
 protected:
  static void SetUpTestSuite() {
    start_room_service(kSecret);
    start_page_host(testing::host_page_setup());
  }

  static std::string token() { return voice_test::room_token(kUs, kUs, "lobby", kSecret); }

};

std::optional<json> wait_match(NodePeer& peer, const std::string& name, const std::function<bool(const json&)>& match) {
  for (;;) {
    auto event = peer.wait_for(name);
    if (!event) return std::nullopt;
    if (match(*event)) return event;
  }
}

TEST_F(HostShare, ScreenStartAndStopPublishIntoTheVoiceRoom) {
  // Nothing to share into before a session.
  const json share_args = {{"generation", 1}, {"revision", 1},
                           {"options", {{"id", "0"}, {"kind", "screen"}, {"width", 1280}, {"height", 720},
                                        {"fps", 15}, {"bitrate", 1500000}, {"system_audio", false},
                                        {"audio_target", nullptr}, {"capture_cursor", false}}}};
  EXPECT_EQ(invoke("native_screen_start", share_args), (json{{"error", "voice session ended"}}));

  NodePeer peer(service_->url(), "node-peer");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for("connected"));
  ASSERT_EQ(invoke("native_voice_join", {{"options", {{"generation", 1}, {"url", service_->url()}, {"token", token()}}}}),
            (json{{"ok", 1}}));

  const auto sources = invoke("native_screen_sources");
  ASSERT_TRUE(sources.contains("ok") && sources["ok"].is_array() && !sources["ok"].empty()) << sources.dump();
  auto args = share_args;
  args["options"]["id"] = sources["ok"][0]["id"];
  EXPECT_EQ(invoke("native_screen_start", args), (json{{"ok", nullptr}}));
  auto screen = wait_match(peer, "track_subscribed", [](const json& e) {
    return e.value("identity", "") == kUs && e.value("source", -1) == kScreenSource;
  });
  ASSERT_TRUE(screen);
  EXPECT_EQ(invoke("native_screen_stop", {{"generation", 1}, {"revision", 2}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_match(peer, "track_unpublished", [&](const json& e) { return e.value("sid", "") == (*screen)["sid"]; }));

  // The camera start reaches the camera list of this machine (no V4L2 here).
  const auto camera = invoke("native_camera_start", {{"generation", 1}, {"revision", 1},
                                                     {"options", {{"width", 640}, {"height", 360}, {"fps", 30},
                                                                  {"bitrate", 1000000}}}});
  ASSERT_TRUE(camera.contains("error")) << camera.dump();
  EXPECT_NE(camera["error"], "voice session ended");

  EXPECT_EQ(invoke("native_voice_leave", {{"generation", 1}}), (json{{"ok", nullptr}}));
  args["revision"] = 3;
  EXPECT_EQ(invoke("native_screen_start", args), (json{{"error", "voice session ended"}}));
}

} // namespace
} // namespace vorn
