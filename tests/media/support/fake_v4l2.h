#pragma once

// A scripted V4L2 device set for tests: devices answer from tables (card
// names, capabilities, formats, sizes, intervals, buffers) and can be busy
// for a while, refuse to open, or fail after streaming for some time. Its
// clock is virtual for the busy-device retry (a sleep moves it forward at
// once); the capture loop runs in real time, one picture per poll.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/linux_camera/picture_conversion.h"
#include "media/linux_camera/v4l2_io.h"

namespace vorn::linux_camera::testing {

struct FakeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals{{1, 30}};  // numerator, denominator
};

struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::vector<FakeSize> sizes;
};

using PictureMaker = std::function<std::vector<std::uint8_t>(const CameraFormat&)>;

struct FakeDevice {
  std::string card = "USB Camera";
  std::uint32_t capabilities = 0x84000001;  // device caps present
  std::uint32_t device_caps = 0x04000001;   // capture + streaming
  std::vector<FakeFormat> formats;
  std::uint32_t max_buffers = 4;
  int open_errno = 0;
  std::chrono::milliseconds busy_for{0};  // S_FMT answers EBUSY (another program streams) until this much virtual time passed
  std::optional<std::chrono::milliseconds> fail_after;  // real time after STREAMON; then a hang-up
  bool sends_pictures = true;
  PictureMaker picture;  // a grey YUYV/NV12/YU12 picture when empty
};

// A grey picture of the format's size (MJPG formats need a maker of their own).
[[nodiscard]] std::vector<std::uint8_t> grey_picture(const CameraFormat& format);
// One 1280 × 720 YUYV-at-30 camera.
[[nodiscard]] FakeDevice simple_camera(std::string card = "USB Camera");

class FakeV4l2 final : public V4l2Io {
 public:
  FakeV4l2();

  // Adds /dev/<node> (its name may be anything, e.g. "video+3" or "null").
  void add_device(const std::string& node, FakeDevice device);
  void add_plain_node(const std::string& node);  // listed in /dev, no device behind it
  void add_by_id(const std::string& name, const std::string& node);
  void remove_device(const std::string& node);
  void set_sends_pictures(const std::string& node, bool sends);

  [[nodiscard]] int open_descriptors() const;
  [[nodiscard]] int mapped_buffers() const;
  [[nodiscard]] int opens_of(const std::string& node) const;
  [[nodiscard]] std::optional<CameraFormat> streaming_format() const;

  int open(const std::string& path) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(int fd, std::size_t length, off_t offset, int& error) override;
  void munmap(void* address, std::size_t length) override;
  int poll(int fd, int timeout_ms, short& revents) override;
  void close(int fd) override;
  std::vector<std::string> list_dir(const std::string& dir) override;
  std::optional<std::string> canonical(const std::string& path) override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds delay) override;

 private:
  struct OpenFile {
    std::string path;
    CameraFormat format;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<bool> mapped;
    std::deque<std::uint32_t> queued;
    bool streaming = false;
    std::chrono::steady_clock::time_point streamed_at;
  };
  int answer(OpenFile& file, FakeDevice& device, unsigned long request, void* arg);

  mutable std::mutex mutex_;
  std::map<std::string, FakeDevice> devices_;  // by /dev path
  std::vector<std::string> plain_nodes_;
  std::map<std::string, std::string> by_id_;  // link name → /dev path
  std::map<int, OpenFile> files_;
  std::map<std::string, int> opens_;
  int next_fd_ = 100;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds virtual_elapsed_{0};
};

} // namespace vorn::linux_camera::testing
