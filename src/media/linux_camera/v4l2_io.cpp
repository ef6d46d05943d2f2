/*
 * Passes the camera back end's device, directory, path and clock calls straight to Linux. The
 * errno of a failed device call is turned into the result at once, before another call can
 * overwrite it, while directory and path lookups report failure only as an empty result. The
 * object holds no state, so descriptors and mappings belong to the caller, who has to close and
 * unmap them.
 */
#include "media/linux_camera/v4l2_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

namespace vorn::linux_camera {

namespace {

class SystemV4l2Io final : public V4l2Io {
 public:
  int open(const std::string& path) override {
    // c_str() would end at an embedded NUL and open a shorter, different path, so such a name is
    // refused first.
    if (path.find('\0') != std::string::npos) return -EINVAL;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    return ::ioctl(fd, request, arg) < 0 ? -errno : 0;
  }
  void* mmap(int fd, std::size_t length, off_t offset, int& error) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap reports failure as MAP_FAILED, which is not null; it becomes the nullptr callers test
    // for.
    if (address == MAP_FAILED) {
      error = errno;
      return nullptr;
    }
    return address;
  }
  void munmap(void* address, std::size_t length) override { ::munmap(address, length); }
  int poll(int fd, int timeout_ms, short& revents) override {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0) return -errno;
    revents = entry.revents;
    return ready;
  }
  void close(int fd) override { ::close(fd); }

  std::vector<std::string> list_dir(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(handle);
    return names;
  }
  std::optional<std::string> canonical(const std::string& path) override {
    // With a null buffer realpath allocates the result itself, hence the free after copying.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  // sleep_for resumes the rest of an interrupted sleep.
  void sleep_for(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
};

} // namespace

V4l2IoPtr system_v4l2_io() { return std::make_shared<SystemV4l2Io>(); }

} // namespace vorn::linux_camera
