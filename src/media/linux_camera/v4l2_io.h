#pragma once

// The system calls the camera back end makes, behind one small interface so
// that a scripted device can stand in where no V4L2 driver exists. Every
// call answers the error number instead of setting errno; retrying on EINTR
// is the caller's business. The directory, path and clock calls belong here
// too because discovery and the busy-device retry are part of what a
// scripted device has to answer.
//
// Thread-safety: an implementation may be used from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::linux_camera {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;

  // A descriptor (O_RDWR | O_NONBLOCK | O_CLOEXEC), or minus the error number.
  [[nodiscard]] virtual int open(const std::string& path) = 0;
  // 0, or minus the error number.
  [[nodiscard]] virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // The mapping (shared, read-write), or nullptr with `error` set.
  [[nodiscard]] virtual void* mmap(int fd, std::size_t length, off_t offset, int& error) = 0;
  virtual void munmap(void* address, std::size_t length) = 0;
  // Descriptors ready (0 on time-out) with `revents` set, or minus the error number.
  [[nodiscard]] virtual int poll(int fd, int timeout_ms, short& revents) = 0;
  virtual void close(int fd) = 0;

  // Entry names of a directory; empty when it cannot be read.
  [[nodiscard]] virtual std::vector<std::string> list_dir(const std::string& dir) = 0;
  // The canonical form of a path (links followed), when it resolves.
  [[nodiscard]] virtual std::optional<std::string> canonical(const std::string& path) = 0;

  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds delay) = 0;
};
using V4l2IoPtr = std::shared_ptr<V4l2Io>;

// The real system calls.
[[nodiscard]] V4l2IoPtr system_v4l2_io();

} // namespace vorn::linux_camera
