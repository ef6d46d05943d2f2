// The "portal" source as a Wayland session has it, without a compositor:
// real PipeWire and WirePlumber in this test's own D-Bus session (the sound
// server fixture's PipeWire mode), a GStreamer test pattern published as a
// PipeWire video node, and a ScreenCast portal double (python-dbusmock) whose
// Start names that node and whose OpenPipeWireRemote hands over a socket to
// that PipeWire. The kit answers the portal through GDBus on the default
// main context, which the host's GTK loop runs; here a thread runs it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture_run.h"
#include "child_process.h"
#include "sound_server.h"

namespace vorn::native_video {
namespace {

using testing::SoundServer;
using testing::eventually;
using testing::run_output;
using testing::spawn_process;
using testing::stop_process;

constexpr const char* kNodeName = "vorn-test-pattern";
// The pattern's colour (videotestsrc's foreground-color is 0xAARRGGBB) and
// its I420 values, BT.601 limited range as the converter computes them.
constexpr int kRed = 0x33, kGreen = 0x66, kBlue = 0xcc;
constexpr int kY = ((66 * kRed + 129 * kGreen + 25 * kBlue + 128) >> 8) + 16;
constexpr int kU = ((-38 * kRed - 74 * kGreen + 112 * kBlue + 128) >> 8) + 128;
constexpr int kV = ((112 * kRed - 94 * kGreen - 18 * kBlue + 128) >> 8) + 128;

std::uint32_t pattern_node() {
  const auto dump = nlohmann::json::parse(run_output("pw-dump 2>/dev/null"), nullptr, false);
  if (!dump.is_array()) return 0;
  for (const auto& object : dump) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == kNodeName) return object.value("id", 0U);
  }
  return 0;
}

// Asked of the bus, which starts nothing for it.
bool portal_answers() {
  return run_output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                    "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null")
             .find("true") != std::string::npos;
}

class PortalCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer();
    ASSERT_TRUE(server_->pipewire()) << "run with VORN_TEST_SOUND_SERVER=pipewire";
    pattern_ = spawn_process({"gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color",
                              "foreground-color=0xff3366cc", "is-live=true", "!",
                              "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1", "!", "pipewiresink",
                              "mode=provide",
                              std::string("stream-properties=props,media.class=Video/Source,node.name=") + kNodeName});
    ASSERT_TRUE(eventually([] { return pattern_node() != 0; }, std::chrono::seconds(20)));
    // A Wayland session as the kit and the source list see it.
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("WAYLAND_DISPLAY", "vorn-test-no-compositor", 1);
    loop_ = g_main_loop_new(nullptr, FALSE);
    glib_ = std::thread([] { g_main_loop_run(loop_); });
  }
  static void TearDownTestSuite() {
    g_main_loop_quit(loop_);
    glib_.join();
    g_main_loop_unref(loop_);
    stop_process(pattern_);
    delete server_;
  }
  void TearDown() override {
    stop_process(portal_);
    EXPECT_TRUE(eventually([] { return !portal_answers(); }));
  }

  // The portal double; `response` 1 is a dialog the user cancelled.
  void start_portal(int response) {
    const nlohmann::json parameters{{"node_id", pattern_node()}, {"response", response}};
    portal_ = spawn_process({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", VORN_PORTAL_DOUBLE, "-p",
                             parameters.dump()});
    ASSERT_TRUE(eventually(portal_answers, std::chrono::seconds(20)));
  }

  static inline SoundServer* server_ = nullptr;
  static inline pid_t pattern_ = -1;
  static inline GMainLoop* loop_ = nullptr;
  static inline std::thread glib_;
  pid_t portal_ = -1;
};

TEST_F(PortalCapture, ListsThePortalThenObs) {
  const auto list = list_screen_sources(kit_capturers());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list.value(), (std::vector<ScreenSourceInfo>{{"0", "portal", ""}, {"obs", "obs", "OBS"}}));
}

TEST_F(PortalCapture, CapturesTheNodeThePortalNames) {
  start_portal(0);
  CaptureRun run(capture_options("0", "portal"), accept_frame);
  const auto result = run.first_frame(std::chrono::seconds(30));
  ASSERT_TRUE(result) << "no first frame";
  EXPECT_TRUE(*result) << result->error();
  const bool frames = eventually([&] { return run.capture()->preview->read().sequence >= 3; }, std::chrono::seconds(20));
  const auto view = run.capture()->preview->read();
  run.stop();
  ASSERT_TRUE(frames);
  ASSERT_TRUE(view.frame);
  const auto& frame = *view.frame->frame;
  EXPECT_EQ(frame.width, 640);  // never enlarged into the 1280×720 box
  EXPECT_EQ(frame.height, 480);
  const std::size_t x = static_cast<std::size_t>(frame.width) / 2;
  const std::size_t y = static_cast<std::size_t>(frame.height) / 2;
  EXPECT_NEAR(frame.y[y * frame.width + x], kY, 2);
  EXPECT_NEAR(frame.u[(y / 2) * frame.chroma_width() + x / 2], kU, 2);
  EXPECT_NEAR(frame.v[(y / 2) * frame.chroma_width() + x / 2], kV, 2);
}

TEST_F(PortalCapture, CancelledDialogEndsTheCapture) {
  start_portal(1);
  CaptureRun run(capture_options("0", "portal"), nullptr);
  const auto result = run.first_frame(std::chrono::seconds(30));
  run.stop();
  ASSERT_TRUE(result) << "no answer";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), kCaptureEnded);
  EXPECT_TRUE(run.capture()->capture_failed);
}

} // namespace
} // namespace vorn::native_video
