// The camera commands invoked by the embedded page of a real shell window,
// over the scripted camera set: the main-window rule, the options' binding
// errors, the session check, and a start and stop that publish and remove
// the track.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "fake_v4l2.h"
#include "media/native_camera/commands.h"
#include "voice/native_voice/manager.h"
#include "page_invoke_fixture.h"

namespace vorn {
namespace {

using nlohmann::json;
using linux_camera::testing::FakeV4l2;
using linux_camera::testing::simple_camera;

// Remembers just whether a track is published, which is all the commands' tests ask of the room.
class RoomDouble final : public native_camera::CameraRoom {
 public:
  native_camera::CameraVideoSourcePtr create_video_source(std::uint32_t, std::uint32_t) override {
    struct Sink final : native_camera::CameraVideoSource {
      // Frames are thrown away; that a source exists is enough for a start to run to its end.
      void capture(const media_bindings::I420Frame&, std::int64_t) override {}
    };
    return std::make_shared<Sink>();
  }
  boost::asio::awaitable<core::Expected<native_camera::CameraPublication, std::string>> publish_camera(
      native_camera::CameraVideoSourcePtr, native_camera::CameraPublishOptions) override {
    std::lock_guard lock(mutex);
    // Set before the coroutine returns, so once the page has its answer the flag can be checked
    // without polling.
    published = true;
    co_return native_camera::CameraPublication{"TR_camera"};
  }
  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(native_camera::CameraPublication) override {
    std::lock_guard lock(mutex);
    published = false;
    co_return core::Expected<void, std::string>{};
  }
  std::optional<native_camera::CameraPublication> local_camera_publication() override {
    std::lock_guard lock(mutex);
    if (!published) return std::nullopt;
    return native_camera::CameraPublication{"TR_camera"};
  }
  bool is_published() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::mutex mutex;
  bool published = false;
};

// The page host is started once for the suite, so the camera, the room and the revision counter
// carry over from test to test. A later start therefore needs a higher revision than those used
// before it.
class CameraBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    io_ = std::make_shared<FakeV4l2>();
    io_->add_device("video0", simple_camera("USB Camera"));
    // Both devices carry the same label and only the second has a by-id name, so one listing shows
    // both kinds of id and how equal labels are told apart.
    io_->add_device("video2", simple_camera("USB Camera"));
    io_->add_by_id("usb-Vendor_Cam-video-index0", "video2");
    room_ = std::make_shared<RoomDouble>();
    camera_ = std::make_shared<native_camera::CameraState>();
    testing::PageHostSetup setup;
    // The second window exists to be refused: the video commands answer the main window alone.
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      NativeCameraCommandDeps deps;
      deps.runtime = &runtime;
      deps.io = io_;
      deps.session_for_video = [](std::uint64_t generation) -> std::optional<CameraSession> {
        // Generation 1 is the one live voice session; any other number stands for a session that
        // has ended.
        if (generation != 1) return std::nullopt;
        return CameraSession{camera_, room_};
      };
      ASSERT_TRUE(register_native_camera_commands(bodies, deps));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(std::make_shared<NativeVoiceManager>());
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() {
    // The camera is closed before the page host's files are removed, so that no capture runs on
    // into the cleanup.
    native_camera::close_camera_state(*camera_);
    remove_page_host_files();
  }

  // Builds the reply of a failed command. A successful one has the key ok instead, with null when
  // there is nothing to return.
  static json error(std::string_view text) { return json{{"error", text}}; }

  // These are static because the setup lambdas above use them without capturing anything and every
  // test shares them.
  static inline std::shared_ptr<FakeV4l2> io_;
  static inline std::shared_ptr<RoomDouble> room_;
  static inline native_camera::CameraStatePtr camera_;
};

TEST_F(CameraBridge, TheListIsTheMainWindowsAlone) {
  const json listed = invoke("native_camera_devices");
  // The id is the by-id path where one exists and the device node otherwise. The second camera of
  // the same label gets a number, so the user can tell them apart.
  EXPECT_EQ(listed, (json{{"ok", json::array({{{"id", "/dev/video0"}, {"label", "USB Camera"}},
                                             {{"id", "/dev/v4l/by-id/usb-Vendor_Cam-video-index0"},
                                              {"label", "USB Camera (2)"}}})}}));
  EXPECT_EQ(invoke("native_camera_devices", json::object(), "chat-popout-1"),
            error("video is owned by the main window"));
}

TEST_F(CameraBridge, StartChecksItsArgumentsAndTheSession) {
  const json options = {{"width", 640}, {"height", 480}, {"fps", 30}, {"bitrate", 1'000'000}};
  // Generation and revision are good here, so the error can come only from binding the options,
  // where a string stands in place of an object.
  const json not_object = invoke("native_camera_start", {{"generation", 1}, {"revision", 1}, {"options", "camera"}});
  ASSERT_TRUE(not_object.contains("error"));
  EXPECT_NE(not_object["error"].get<std::string>().find("struct CameraOptions"), std::string::npos) << not_object;
  // The same call with valid options from the other window shows that the window alone is the
  // reason for the refusal.
  EXPECT_EQ(invoke("native_camera_start", {{"generation", 1}, {"revision", 1}, {"options", options}}, "chat-popout-1"),
            error("video is owned by the main window"));
  EXPECT_EQ(invoke("native_camera_start", {{"generation", 9}, {"revision", 1}, {"options", options}}),
            error("voice session ended"));
  // Stopping in an ended session succeeds, as there is nothing left to stop, while a start in it
  // is an error.
  EXPECT_EQ(invoke("native_camera_stop", {{"generation", 9}, {"revision", 1}}), (json{{"ok", nullptr}}));
  // A refused start must leave the counter alone, since a claimed revision would turn away a later
  // start with the same or a lower number. The state is shared by the suite, so zero also relies
  // on no earlier test having started a camera.
  EXPECT_EQ(camera_->revision.load(), 0u) << "nothing was claimed";
}

TEST_F(CameraBridge, StartPublishesAndStopRemoves) {
  // The stable by-id name is passed as the device, so the start has to resolve it to video2 and
  // not take the first camera.
  json options = {{"device", "/dev/v4l/by-id/usb-Vendor_Cam-video-index0"}, {"width", 640}, {"height", 480},
                  {"fps", 30}, {"bitrate", 1'000'000}};
  EXPECT_EQ(invoke("native_camera_start", {{"generation", 1}, {"revision", 10}, {"options", options}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(room_->is_published());
  // The stop carries a higher revision than the start; one with the same number would leave the
  // track in place.
  EXPECT_EQ(invoke("native_camera_stop", {{"generation", 1}, {"revision", 11}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(room_->is_published());

  options["device"] = "/dev/v4l/by-id/usb-Gone";
  // Revision 12 is new, so the start gets as far as looking for the device and fails there, not on
  // its revision.
  EXPECT_EQ(invoke("native_camera_start", {{"generation", 1}, {"revision", 12}, {"options", options}}),
            error("the camera is no longer connected"));
}

} // namespace
} // namespace vorn
