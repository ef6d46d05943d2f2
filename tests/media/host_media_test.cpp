// The camera and shared media as the host's main page uses them, with every
// module's command bodies and managed state as the host assembles them and
// the host's page-load hook: the camera of a voice session joined from the
// page (a scripted V4L2 camera) is listed, started, previewed as raw picture
// bytes under "self-camera" and reported by the snapshot; shared media from
// a PulseAudio player, heard by LiveKit's Node SDK, stops when the main page
// reloads, leaving the breadcrumb behind.

#include <gtest/gtest.h>

#include <fstream>

#include "fake_v4l2.h"
#include "host_page_setup.h"
#include "media/linux_share_audio/desktop_audio.h"
#include "node_peer.h"
#include "page_invoke_fixture.h"
#include "records/app_data_dir.h"
#include "records/breadcrumbs.h"
#include "sound_server.h"
#include "tor_reset_hooks.h"
#include "room_page_fixture.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using livekit_room::node_peer::kSecret;
using livekit_room::node_peer::NodePeer;
using nlohmann::json;

constexpr const char* kUs = "host-user";
constexpr const char* kReloadCrumb = "media publish: stopped by page reload";

class HostMedia : public testing::RoomPageTest {
 protected:
  static void SetUpTestSuite() {
    start_room_service(kSecret);
    cameras_ = new std::shared_ptr<linux_camera::testing::FakeV4l2>(std::make_shared<linux_camera::testing::FakeV4l2>());
    (*cameras_)->add_device("video0", linux_camera::testing::simple_camera());
    // The host's page-load reset, of which only the shared media stop acts here.
    testing::HostPageOptions options;
    options.adjust_deps = [](CommandDeps& deps) { deps.camera_io = *cameras_; };
    options.hooks = testing::quiet_hook_services();
    options.hooks->stop_media_publish_on_reload = default_hook_services().stop_media_publish_on_reload;
    start_page_host(testing::host_page_setup(std::move(options)));
  }

  static std::string token(const std::string& identity) {
    return voice_test::room_token(identity, identity, "lobby", kSecret);
  }

  static std::size_t crumbs(const std::string& line) {
    const auto& dir = app_data_dir();
    if (!dir) return 0;
    std::ifstream in(*dir / kBreadcrumbFileName);
    std::size_t count = 0;
    for (std::string text; std::getline(in, text);) count += text.ends_with(line) ? 1 : 0;
    return count;
  }

  static inline std::shared_ptr<linux_camera::testing::FakeV4l2>* cameras_ = nullptr;
};

TEST_F(HostMedia, TheCameraOfAPageJoinedSessionIsPreviewedAsRawBytes) {
  const auto devices = invoke("native_camera_devices");
  ASSERT_TRUE(devices.contains("ok")) << devices.dump();
  ASSERT_EQ(devices["ok"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["ok"][0]["label"], "USB Camera");

  ASSERT_EQ(invoke("native_voice_join", {{"options", {{"generation", 1}, {"url", service_->url()}, {"token", token(kUs)}}}}),
            (json{{"ok", 1}}));
  const json start = {{"generation", 1}, {"revision", 1},
                      {"options", {{"device", devices["ok"][0]["id"]}, {"width", 640}, {"height", 480}, {"fps", 30},
                                   {"bitrate", 1000000}}}};
  ASSERT_EQ(invoke("native_camera_start", start), (json{{"ok", nullptr}}));

  // The preview as it came from the camera (1280 × 720 fitted into the asked
  // 640 × 480), cut to the page's box; then nothing new until asked again.
  const std::string read = R"(
    const args = {generation: 1, sid: 'self-camera', width: 320, height: 320, rgba: true, refresh: true};
    const bytes = (b) => new Uint8Array(b instanceof ArrayBuffer ? b : (b.buffer ?? b));
    const first = bytes(await window.__VORN__.core.invoke('native_video_frame', args));
    const again = bytes(await window.__VORN__.core.invoke('native_video_frame', {...args, refresh: false}));
    const view = new DataView(first.buffer, first.byteOffset);
    const snapshot = await window.__VORN__.core.invoke('native_video_snapshot', {generation: 1});
    return {length: first.length, format: view.getUint32(0, true), width: view.getUint32(4, true),
            height: view.getUint32(8, true), again: again.length, camera: snapshot.camera,
            failed: snapshot.camera_failed};
  )";
  std::optional<json> answer;
  // The first picture can still be on its way into the preview.
  for (int i = 0; i < 50; ++i) {
    answer = testing::call_in_page(page("main"), read);
    if (!answer || (*answer)["length"] != 0) break;
    testing::pump_until([start = std::chrono::steady_clock::now()] {
      return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100);
    });
  }
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ((*answer)["length"], 16 + 320 * 180 * 4) << answer->dump();
  EXPECT_EQ((*answer)["format"], 2);
  EXPECT_EQ((*answer)["width"], 320);
  EXPECT_EQ((*answer)["height"], 180);
  EXPECT_EQ((*answer)["camera"], true);
  EXPECT_EQ((*answer)["failed"], false);

  EXPECT_EQ(invoke("native_camera_stop", {{"generation", 1}, {"revision", 2}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("native_voice_leave", {{"generation", 1}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(testing::pump_until([] { return (*cameras_)->open_descriptors() == 0; })) << "the camera stayed open";
}

TEST_F(HostMedia, AMainPageReloadStopsSharedMedia) {
  ASSERT_TRUE(voice_test::has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  testing::SoundServer server;
  ASSERT_TRUE(testing::SoundServer::ok()) << "no sound server";
  testing::Player player(server, "Reload Tone", "reloadtone");
  auto apps = linux_share_audio::discover_audio_apps();
  ASSERT_TRUE(apps) << apps.error();
  std::string target;
  for (const auto& app : *apps) {
    if (app.name == "Reload Tone") target = app.id;
  }
  ASSERT_FALSE(target.empty());
  NodePeer carol(service_->url(), "carol");
  ASSERT_TRUE(carol.started());
  ASSERT_TRUE(carol.wait_for("connected"));

  ASSERT_EQ(invoke("prepare_media_capture", {{"mode", "app"}, {"audioTarget", target}, {"requestId", "r1"}}),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(invoke("start_media_publish", {{"mode", "prepared"}, {"windowId", 0}, {"livekitUrl", service_->url()},
                                           {"livekitToken", token(std::string(kUs) + ":media")}, {"requestId", "r1"}}),
            (json{{"ok", nullptr}}));
  auto tone = carol.wait_for("tone");
  ASSERT_TRUE(tone) << "Node heard nothing";
  EXPECT_EQ((*tone)["identity"], std::string(kUs) + ":media");
  EXPECT_EQ((*tone)["name"], "shared-media");
  EXPECT_EQ(invoke("media_publish_status")["ok"]["active"], true);
  const auto before = crumbs(kReloadCrumb);

  webkit_web_view_reload(page());
  ASSERT_TRUE(testing::wait_page_loaded(page()));
  EXPECT_TRUE(testing::pump_until([] { return !invoke("media_publish_status")["ok"]["active"].get<bool>(); }));
  EXPECT_EQ(invoke("media_publish_status")["ok"]["requestId"], nullptr);
  EXPECT_TRUE(testing::pump_until([&] { return crumbs(kReloadCrumb) == before + 1; })) << "no breadcrumb";
  EXPECT_TRUE(carol.wait_for("participant_disconnected")) << "the shared media stayed in the room";
  EXPECT_TRUE(testing::pump_until([] { return !linux_share_audio::desktop_audio_capture_running(); }));

  // A reload with nothing playing stops nothing and leaves no breadcrumb.
  webkit_web_view_reload(page());
  ASSERT_TRUE(testing::wait_page_loaded(page()));
  EXPECT_EQ(invoke("media_publish_status")["ok"]["active"], false);
  EXPECT_EQ(crumbs(kReloadCrumb), before + 1);
  carol.command({{"op", "leave"}});
}

} // namespace
} // namespace vorn
