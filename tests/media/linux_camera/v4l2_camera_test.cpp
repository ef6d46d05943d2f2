// The camera back end against the scripted device set: discovery order and
// labels, the mode choice, the open failures and the capture thread's life.

#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "fake_v4l2.h"
#include "media/linux_camera/v4l2_camera.h"

namespace vorn::linux_camera {
namespace {

using testing::FakeDevice;
using testing::FakeV4l2;
using testing::simple_camera;
using namespace std::chrono_literals;

CameraRequest hd30() { return {1280, 720, 30}; }

// Polls in real time, every 5 ms, because the capture thread works on its own. The condition is
// tested before the deadline, so it runs at least once even with a zero limit. Returns false when
// the limit passes, which the callers turn into a test failure.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CameraDiscovery, ListsCaptureNodesInNumberOrderWithCountedLabels) {
  auto io = std::make_shared<FakeV4l2>();
  // The nodes go in as 10, 2, 0 so that the result can't simply follow insertion. Sorting by text
  // would also fail, since "video10" comes before "video2" there.
  io->add_device("video10", simple_camera(""));
  io->add_device("video2", simple_camera("USB Camera"));
  // The surrounding spaces are trimmed before labels are compared, so this one equals the label of
  // video2. The lower number keeps the plain label and video2 becomes "USB Camera (2)".
  io->add_device("video0", simple_camera("  USB Camera "));
  FakeDevice metadata = simple_camera("USB Camera");
  metadata.device_caps = 0x04800000;  // metadata capture, no video capture bit
  io->add_device("video1", metadata);
  FakeDevice media_controller = simple_camera("ISP");
  // Unlike the metadata node, this value has the lowest bit set, and the node is still left out:
  // that bit alone doesn't make a camera.
  media_controller.device_caps = 0x24000001;
  io->add_device("video3", media_controller);
  FakeDevice no_usable_format = simple_camera("IR");
  // The capabilities are those of an ordinary camera here; the node drops out because grey is its
  // sole pixel format.
  no_usable_format.formats = {{v4l2_fourcc('G', 'R', 'E', 'Y'), {{640, 480}}}};
  io->add_device("video4", no_usable_format);
  for (const char* name : {"video", "videoX", "video-1", "null"}) io->add_plain_node(name);
  // A by-id link becomes the camera's id, while the path stays the plain node. video0 has no link,
  // so its id falls back to its path.
  io->add_by_id("usb-Vendor_Cam-video-index0", "video2");

  const auto cameras = list_cameras(*io);
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0].path, "/dev/video0");
  EXPECT_EQ(cameras[0].label, "USB Camera");
  EXPECT_EQ(cameras[0].id, "/dev/video0");
  EXPECT_EQ(cameras[1].path, "/dev/video2");
  EXPECT_EQ(cameras[1].label, "USB Camera (2)");
  EXPECT_EQ(cameras[1].id, "/dev/v4l/by-id/usb-Vendor_Cam-video-index0");
  EXPECT_EQ(cameras[2].path, "/dev/video10");
  EXPECT_EQ(cameras[2].label, "Camera");
  // Discovery has to open nodes to examine them, and the rejected ones must be closed as well as
  // the three it lists.
  EXPECT_EQ(io->open_descriptors(), 0);
}

// "+3" reads as the number 3, so the node sorts after video2, and its path keeps the name exactly
// as the directory gave it. The signed name "video-1" in the test above is not listed.
TEST(CameraDiscovery, PlusSignedNodeNumbersAreExamined) {
  auto io = std::make_shared<FakeV4l2>();
  io->add_device("video+3", simple_camera("Plus"));
  io->add_device("video2", simple_camera("Two"));
  const auto cameras = list_cameras(*io);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].label, "Two");
  EXPECT_EQ(cameras[1].path, "/dev/video+3");
}

TEST(CameraModeChoice, Table) {
  // The braces of a CameraMode read rate, pixel format, width, height. An empty expected value
  // means that no mode qualifies.
  struct Case {
    const char* name;
    std::vector<CameraMode> modes;
    CameraRequest request;
    std::optional<CameraMode> expected;
  };
  // The rows show which rule outranks which. At equal rate and size YUYV beats MJPG, but at 10
  // against 30 fps MJPG wins, so a sufficient rate counts before the format. A request for 60 is
  // lowered to 30, and the 30 fps mode is then preferred to the 60 fps one; a request for 0 is
  // raised to 1 and takes 1 over 5.
  const std::vector<Case> cases = {
      {"uncompressed exact size over larger and compressed",
       {{30, kYuyv, 640, 480}, {30, kYuyv, 1280, 720}, {30, kYuyv, 1920, 1080}, {30, kMjpg, 1280, 720}},
       hd30(),
       CameraMode{30, kYuyv, 1280, 720}},
      {"a sufficient rate first", {{10, kYuyv, 1280, 720}, {30, kMjpg, 1280, 720}}, hd30(),
       CameraMode{30, kMjpg, 1280, 720}},
      {"largest of the too small", {{30, kYuyv, 320, 240}, {30, kYuyv, 640, 480}}, hd30(),
       CameraMode{30, kYuyv, 640, 480}},
      {"60 fps asked counts as 30", {{30, kYuyv, 1280, 720}, {60, kYuyv, 1280, 720}}, {1280, 720, 60},
       CameraMode{30, kYuyv, 1280, 720}},
      {"0 fps asked counts as 1", {{5, kYuyv, 1280, 720}, {1, kYuyv, 1280, 720}}, {1280, 720, 0},
       CameraMode{1, kYuyv, 1280, 720}},
      {"the fastest of the too slow", {{5, kYuyv, 1280, 720}, {15, kYuyv, 1280, 720}}, hd30(),
       CameraMode{15, kYuyv, 1280, 720}},
      {"unusable modes never qualify", {{30, v4l2_fourcc('G', 'R', 'E', 'Y'), 1280, 720}, {0, kYuyv, 1280, 720},
        {30, kYuyv, 1, 720}}, hd30(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_camera_mode(c.modes, c.request), c.expected) << c.name;
  }
}

TEST(CameraOpen, NegotiatesTheChosenModeThroughTheDevice) {
  auto io = std::make_shared<FakeV4l2>();
  FakeDevice device = simple_camera();
  // Intervals are seconds per frame as fractions: 1/10 is 10 fps and 1/30 is 30 fps. YUYV is
  // therefore too slow for the request, and MJPG must be what reaches the device.
  device.formats = {{kYuyv, {{1280, 720, {{1, 10}}}}}, {kMjpg, {{1280, 720, {{1, 30}}}}}};
  // With no pictures coming, close() below has to end the capture without a frame to wake it.
  device.sends_pictures = false;
  io->add_device("video0", device);
  auto capture = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(io->streaming_format());
  EXPECT_EQ(io->streaming_format()->fourcc, kMjpg);
  EXPECT_EQ(io->mapped_buffers(), 4);
  // The counts are read straight after this call, without polling, so close() must have unmapped
  // the buffers and closed the descriptor by the time it returns.
  capture->close();
  EXPECT_EQ(io->open_descriptors(), 0);
  EXPECT_EQ(io->mapped_buffers(), 0);
}

// A device whose open fails with a given error only after discovery saw it.
class FailingOpenIo final : public V4l2Io {
 public:
  FailingOpenIo(std::shared_ptr<FakeV4l2> inner, int error) : inner_(std::move(inner)), error_(error) {}
  // The first open belongs to discovery and goes through; from the second on the error comes back
  // as a negative errno. This fits a set of one device, since with two the listing itself would
  // already hit the error.
  int open(const std::string& path) override {
    if (++opens_ > 1) return -error_;
    return inner_->open(path);
  }
  int ioctl(int fd, unsigned long r, void* a) override { return inner_->ioctl(fd, r, a); }
  void* mmap(int fd, std::size_t l, off_t o, int& e) override { return inner_->mmap(fd, l, o, e); }
  void munmap(void* a, std::size_t l) override { inner_->munmap(a, l); }
  int poll(int fd, int t, short& r) override { return inner_->poll(fd, t, r); }
  void close(int fd) override { inner_->close(fd); }
  std::vector<std::string> list_dir(const std::string& d) override { return inner_->list_dir(d); }
  std::optional<std::string> canonical(const std::string& p) override { return inner_->canonical(p); }
  std::chrono::steady_clock::time_point now() override { return inner_->now(); }
  void sleep_for(std::chrono::milliseconds d) override { inner_->sleep_for(d); }

 private:
  std::shared_ptr<FakeV4l2> inner_;
  int error_;
  // Counts over the object's whole life, so each case needs a new wrapper for its discovery to
  // succeed.
  int opens_ = 0;
};

TEST(CameraOpen, OpenErrorNumbersMapToTexts) {
  // The errors with a text of their own are grouped by what the user can do about them. EIO stands
  // for the rest, which get the system's message and the number.
  const std::vector<std::pair<int, std::string>> cases = {
      {EPERM, "Vorn has no permission to open the camera"},
      {EACCES, "Vorn has no permission to open the camera"},
      {ENOENT, "the camera is no longer connected"},
      {ENXIO, "the camera is no longer connected"},
      {ENODEV, "the camera is no longer connected"},
      {EBUSY, "the camera is in use by another app"},
      {ENOSPC, "the camera needs more USB bandwidth than is free"},
      {EIO, "camera failed: Input/output error (os error 5)"},
  };
  for (const auto& [error, text] : cases) {
    auto fake = std::make_shared<FakeV4l2>();
    fake->add_device("video0", simple_camera());
    auto io = std::make_shared<FailingOpenIo>(fake, error);
    auto capture = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
    ASSERT_FALSE(capture) << error;
    EXPECT_EQ(capture.error(), text) << error;
  }
}

TEST(CameraOpen, BusyDeviceIsRetriedForOneAndAHalfSeconds) {
  // One case on each side of the 1500 ms limit: a device free after 1000 ms opens, one held for
  // 2000 ms gives the busy error.
  for (const auto& [busy, opens] :
       std::vector<std::pair<std::chrono::milliseconds, bool>>{{1000ms, true}, {2000ms, false}}) {
    auto io = std::make_shared<FakeV4l2>();
    FakeDevice held = simple_camera();
    held.busy_for = busy;
    held.sends_pictures = false;
    io->add_device("video0", held);
    auto capture = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
    EXPECT_EQ(static_cast<bool>(capture), opens) << busy.count();
    if (!opens) {
      EXPECT_EQ(capture.error(), "the camera is in use by another app");
    }
    // A successful capture is still alive here and holds its one descriptor; a failed one must
    // have left none behind.
    EXPECT_EQ(io->open_descriptors(), opens ? 1 : 0);
  }
}

TEST(CameraOpen, TooFewBuffersAndNoUsableFormat) {
  auto io = std::make_shared<FakeV4l2>();
  FakeDevice device = simple_camera();
  // The shortage shows up only after the device was opened, so this failure has something to
  // release, which the two counts below check.
  device.max_buffers = 1;
  io->add_device("video0", device);
  auto capture = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "camera failed: the camera gave too few buffers");
  EXPECT_EQ(io->open_descriptors(), 0);
  EXPECT_EQ(io->mapped_buffers(), 0);

  auto empty = std::make_shared<FakeV4l2>();
  auto none = open_camera(empty, std::nullopt, hd30(), [](FramePtr) {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no camera was found");
}

TEST(CameraOpen, ChosenCameraThatIsGoneIsNotReplacedByAnother) {
  auto io = std::make_shared<FakeV4l2>();
  io->add_device("video0", simple_camera("Front"));
  io->add_device("video2", simple_camera("Back"));
  io->add_by_id("usb-Back", "video2");
  // The choice is made by the stable id, which discovery matches to video2, not by the node's
  // path.
  auto chosen = open_camera(io, std::string("/dev/v4l/by-id/usb-Back"), hd30(), [](FramePtr) {});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->label(), "Back");
  chosen->close();

  io->remove_device("video2");
  // video0 is still present and would open. The request must fail all the same, so that the user
  // is not shown through a camera they did not choose.
  auto gone = open_camera(io, std::string("/dev/v4l/by-id/usb-Back"), hd30(), [](FramePtr) {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the camera is no longer connected");
  // Read before the third open_camera call, which lists again. Each of the two calls so far opened
  // video0 once to examine it; a third open would mean it was tried as a replacement.
  EXPECT_EQ(io->opens_of("video0"), 2) << "only the two listings opened the other camera";

  auto first = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label(), "Front");
}

TEST(CameraCapture, DeliversPicturesUntilClosedAndReleasesTheDevice) {
  auto io = std::make_shared<FakeV4l2>();
  io->add_device("video0", simple_camera());
  // The callback runs on the capture thread, so both values are atomic. They are declared before
  // the capture and thus destroyed after it.
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  auto capture = open_camera(io, std::nullopt, {640, 480, 30}, [&](FramePtr frame) {
    // The width is stored before the count goes up, so once the test sees three frames a width is
    // certain to be there.
    width = frame->width;
    ++frames;
  });
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(wait_until([&] { return frames.load() >= 3; }));
  // The scale is the smaller of 640/1280 = 0.5 and 480/720 = 0.67, which makes the picture 640 ×
  // 360.
  EXPECT_EQ(width.load(), 640) << "1280 × 720 fitted into 640 × 480";
  capture->close();
  EXPECT_EQ(io->open_descriptors(), 0);
  EXPECT_EQ(io->mapped_buffers(), 0);
}

TEST(CameraCapture, ADeviceThatFailsEndsTheThreadOnItsOwn) {
  auto io = std::make_shared<FakeV4l2>();
  FakeDevice device = simple_camera();
  device.fail_after = 100ms;
  io->add_device("video0", device);
  auto capture = open_camera(io, std::nullopt, hd30(), [](FramePtr) {});
  ASSERT_TRUE(capture);
  // Nothing has called close() yet, so a count of zero can come only from the thread's own exit.
  // The close() that follows must cope with a thread that has already ended.
  EXPECT_TRUE(wait_until([&] { return io->open_descriptors() == 0; })) << "the thread gave the device up";
  capture->close();
}

} // namespace
} // namespace vorn::linux_camera
