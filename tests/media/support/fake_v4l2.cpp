/*
 * Answers the V4L2 calls of a capture loop from in-memory tables instead of a kernel. A test fills
 * the device table, open hands out a descriptor with its own format, buffers, queue and streaming
 * flag, and ioctl looks up both sides and lets answer act on them. The order of calls matters:
 * QUERYBUF sizes its memory from the format S_FMT stored, mmap needs that memory, and DQBUF needs
 * a queued index and a running stream. One mutex guards the tables, so a test can change or remove
 * a device while another thread captures from it.
 */
#include "fake_v4l2.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vorn::linux_camera::testing {

namespace {
// QUERYBUF gives buffer i the offset i * 0x100000 and mmap divides by the same step to get i back,
// so 0x200000 means buffer 2. The offset is only a token: a buffer may be longer than the step,
// because each has a vector of its own.
constexpr std::uint32_t kOffsetStep = 0x100000;
} // namespace

// One fill value is enough because 128 is mid-grey as luma and neutral as chroma, wherever the
// format puts each byte.
std::vector<std::uint8_t> grey_picture(const CameraFormat& format) {
  const std::size_t w = format.width;
  const std::size_t h = format.height;
  if (format.fourcc == kYuyv) {
    // A stride of 0, or one shorter than a packed row, is raised to two bytes a pixel: 1280 wide
    // gives at least 2560.
    const std::size_t stride = std::max<std::size_t>(format.bytes_per_line, 2 * w);
    std::vector<std::uint8_t> bytes(stride * h, 128);
    return bytes;
  }
  const std::size_t stride = std::max<std::size_t>(format.bytes_per_line, w);
  // A luma plane and half as many chroma rows, rounded up for odd heights. Stride 1280 and height
  // 720 give 921,600 + 460,800 = 1,382,400 bytes, the same total for interleaved and planar
  // chroma.
  return std::vector<std::uint8_t>(stride * h + stride * ((h + 1) / 2), 128);
}

FakeDevice simple_camera(std::string card) {
  FakeDevice device;
  device.card = std::move(card);
  device.formats = {{kYuyv, {{1280, 720}}}};
  return device;
}

FakeV4l2::FakeV4l2() : start_(std::chrono::steady_clock::now()) {}

void FakeV4l2::add_device(const std::string& node, FakeDevice device) {
  std::lock_guard lock(mutex_);
  // Adding a node again replaces its device. Descriptors already open then reach the new one,
  // since they keep the path and not the device.
  devices_["/dev/" + node] = std::move(device);
}

void FakeV4l2::add_plain_node(const std::string& node) {
  std::lock_guard lock(mutex_);
  plain_nodes_.push_back(node);
}

void FakeV4l2::add_by_id(const std::string& name, const std::string& node) {
  std::lock_guard lock(mutex_);
  by_id_[name] = "/dev/" + node;
}

void FakeV4l2::remove_device(const std::string& node) {
  std::lock_guard lock(mutex_);
  // Open descriptors outlive the device, as after an unplug: ioctl answers ENODEV and poll reports
  // a hang-up until they are closed.
  devices_.erase("/dev/" + node);
}

void FakeV4l2::set_sends_pictures(const std::string& node, bool sends) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for a node that was not added.
  devices_.at("/dev/" + node).sends_pictures = sends;
}

int FakeV4l2::open_descriptors() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(files_.size());
}

int FakeV4l2::mapped_buffers() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  // Counts flags of open descriptors only; a close, or a REQBUFS with count 0, drops them together
  // with the buffers.
  for (const auto& [fd, file] : files_) count += static_cast<int>(std::count(file.mapped.begin(), file.mapped.end(), true));
  return count;
}

int FakeV4l2::opens_of(const std::string& node) const {
  std::lock_guard lock(mutex_);
  auto it = opens_.find("/dev/" + node);
  return it == opens_.end() ? 0 : it->second;
}

std::optional<CameraFormat> FakeV4l2::streaming_format() const {
  std::lock_guard lock(mutex_);
  for (const auto& [fd, file] : files_) {
    if (file.streaming) return file.format;
  }
  return std::nullopt;
}

int FakeV4l2::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(path);
  if (it == devices_.end()) return -ENOENT;
  // Counted before the scripted refusal, so opens_of includes attempts that fail with open_errno
  // but not those on a path without a device.
  ++opens_[path];
  if (it->second.open_errno != 0) return -it->second.open_errno;
  // Numbers only go up, so a call on a closed descriptor gets EBADF instead of reaching a later
  // open.
  const int fd = next_fd_++;
  files_[fd].path = path;
  return fd;
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  auto file = files_.find(fd);
  if (file == files_.end()) return -EBADF;
  auto device = devices_.find(file->second.path);
  if (device == devices_.end()) return -ENODEV;
  return answer(file->second, device->second, request, arg);
}

// Runs with mutex_ already held by ioctl, so nothing called from here, a device's picture maker
// included, may call back into a method that locks it.
int FakeV4l2::answer(OpenFile& file, FakeDevice& device, unsigned long request, void* arg) {
  auto find_format = [&](std::uint32_t code) -> const FakeFormat* {
    for (const auto& f : device.formats) {
      if (f.fourcc == code) return &f;
    }
    return nullptr;
  };
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* caps = static_cast<v4l2_capability*>(arg);
      // Zeroed first, so a short card name ends in a null and the fields not set below read as
      // empty.
      std::memset(caps, 0, sizeof(*caps));
      std::memcpy(caps->card, device.card.data(), std::min(device.card.size(), sizeof(caps->card)));
      caps->capabilities = device.capabilities;
      caps->device_caps = device.device_caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      // EINVAL marks the end of the list for a caller that counts index up from 0.
      if (desc->index >= device.formats.size()) return -EINVAL;
      desc->pixelformat = device.formats[desc->index].fourcc;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(arg);
      const FakeFormat* format = find_format(size->pixel_format);
      if (format == nullptr || size->index >= format->sizes.size()) return -EINVAL;
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete.width = format->sizes[size->index].width;
      size->discrete.height = format->sizes[size->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* interval = static_cast<v4l2_frmivalenum*>(arg);
      const FakeFormat* format = find_format(interval->pixel_format);
      if (format == nullptr) return -EINVAL;
      for (const auto& size : format->sizes) {
        if (size.width != interval->width || size.height != interval->height) continue;
        if (interval->index >= size.intervals.size()) return -EINVAL;
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete.numerator = size.intervals[interval->index].first;
        interval->discrete.denominator = size.intervals[interval->index].second;
        return 0;
      }
      return -EINVAL;
    }
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      // Compared with virtual time: with busy_for at 500 ms the call fails until sleep_for has
      // added up to 500 ms, and no real time need pass.
      if (virtual_elapsed_ < device.busy_for) return -EBUSY;
      if (device.formats.empty()) return -EINVAL;
      const FakeFormat* chosen = find_format(format->fmt.pix.pixelformat);
      // An unknown request is adjusted, not refused, as V4L2 drivers do: the code falls back to
      // the first format and the size to that format's first size. Asking for 640 x 480 where only
      // 1280 x 720 is listed yields 1280 x 720, so the caller must read the struct back.
      if (chosen == nullptr) chosen = &device.formats.front();
      // Needs at least one size in the chosen format.
      const FakeSize* size = &chosen->sizes.front();
      for (const auto& s : chosen->sizes) {
        if (s.width == format->fmt.pix.width && s.height == format->fmt.pix.height) size = &s;
      }
      format->fmt.pix.pixelformat = chosen->fourcc;
      format->fmt.pix.width = size->width;
      format->fmt.pix.height = size->height;
      format->fmt.pix.bytesperline = chosen->fourcc == kYuyv ? 2 * size->width
                                     : is_compressed_fourcc(chosen->fourcc) ? 0
                                                                            : size->width;
      file.format = {chosen->fourcc, size->width, size->height, format->fmt.pix.bytesperline};
      return 0;
    }
    case VIDIOC_S_PARM:
      return 0;
    case VIDIOC_REQBUFS: {
      auto* buffers = static_cast<v4l2_requestbuffers*>(arg);
      if (buffers->count == 0) {
        file.buffers.clear();
        file.mapped.clear();
        file.queued.clear();
        return 0;
      }
      // The device may grant fewer buffers than asked, such as 4 for a request of 8, so the caller
      // must take the count from the struct.
      buffers->count = std::min(buffers->count, device.max_buffers);
      file.buffers.assign(buffers->count, {});
      file.mapped.assign(buffers->count, false);
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (buffer->index >= file.buffers.size()) return -EINVAL;
      // Two bytes a pixel fit YUYV exactly and NV12 or YU12 with room to spare; 1280 x 720 gives
      // 1,843,200. A tiny 16 x 16 picture would need 512 and gets 4096.
      const std::size_t length =
          std::max<std::size_t>(std::size_t{file.format.width} * file.format.height * 2, 4096);
      // mmap hands out this very memory, so querying again after mapping would zero it, and a
      // larger format could move it.
      file.buffers[buffer->index].assign(length, 0);
      buffer->length = static_cast<std::uint32_t>(length);
      buffer->m.offset = buffer->index * kOffsetStep;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (buffer->index >= file.buffers.size()) return -EINVAL;
      file.queued.push_back(buffer->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      // Never waits: with nothing to deliver it answers EAGAIN, as a non-blocking descriptor does.
      if (!file.streaming || file.queued.empty() || !device.sends_pictures) return -EAGAIN;
      // Buffers come back oldest first, and an index has to be queued again before it can be
      // filled again.
      const std::uint32_t index = file.queued.front();
      file.queued.pop_front();
      const auto picture = device.picture ? device.picture(file.format) : grey_picture(file.format);
      auto& memory = file.buffers[index];
      // A picture longer than the buffer is cut, and bytesused tells the caller how much was
      // copied.
      const std::size_t used = std::min(picture.size(), memory.size());
      std::memcpy(memory.data(), picture.data(), used);
      buffer->index = index;
      buffer->bytesused = static_cast<std::uint32_t>(used);
      buffer->flags = 0;
      return 0;
    }
    case VIDIOC_STREAMON:
      file.streaming = true;
      // Real time, unlike busy_for: poll measures fail_after from here, and another STREAMON
      // restarts the count.
      file.streamed_at = std::chrono::steady_clock::now();
      return 0;
    case VIDIOC_STREAMOFF:
      file.streaming = false;
      return 0;
    default:
      return -ENOTTY;
  }
}

void* FakeV4l2::mmap(int fd, std::size_t length, off_t offset, int& error) {
  std::lock_guard lock(mutex_);
  auto file = files_.find(fd);
  const std::size_t index = static_cast<std::size_t>(offset) / kOffsetStep;
  // The length must equal the one QUERYBUF reported; error is written only on failure.
  if (file == files_.end() || index >= file->second.buffers.size() || file->second.buffers[index].size() != length) {
    error = EINVAL;
    return nullptr;
  }
  file->second.mapped[index] = true;
  return file->second.buffers[index].data();
}

void FakeV4l2::munmap(void* address, std::size_t) {
  std::lock_guard lock(mutex_);
  // Only the flag changes, as the memory belongs to the open file. An address that matches no
  // buffer is ignored.
  for (auto& [fd, file] : files_) {
    for (std::size_t i = 0; i < file.buffers.size(); ++i) {
      if (file.buffers[i].data() == address) file.mapped[i] = false;
    }
  }
}

// Checks for failures under the lock, sleeps without it, then looks everything up again, because
// another thread may have closed the descriptor, removed the device or stopped the stream
// meanwhile.
int FakeV4l2::poll(int fd, int timeout_ms, short& revents) {
  std::chrono::milliseconds pause{std::min(timeout_ms, 5)};
  {
    std::lock_guard lock(mutex_);
    auto file = files_.find(fd);
    if (file == files_.end()) {
      revents = POLLNVAL;
      return 1;
    }
    auto device = devices_.find(file->second.path);
    if (device == devices_.end()) {
      revents = POLLERR | POLLHUP;
      return 1;
    }
    const auto& dev = device->second;
    if (file->second.streaming && dev.fail_after &&
        std::chrono::steady_clock::now() - file->second.streamed_at >= *dev.fail_after) {
      revents = POLLERR | POLLHUP;
      return 1;
    }
    // A ready stream is paced at one picture per 10 ms or so. Otherwise the wait is capped, so a
    // 1000 ms timeout comes back with 0 after about 20 ms.
    if (file->second.streaming && dev.sends_pictures && !file->second.queued.empty()) pause = std::chrono::milliseconds(10);
    else pause = std::chrono::milliseconds(std::min(timeout_ms, 20));
  }
  std::this_thread::sleep_for(pause);
  std::lock_guard lock(mutex_);
  auto file = files_.find(fd);
  if (file == files_.end()) return 0;
  auto device = devices_.find(file->second.path);
  const bool ready = device != devices_.end() && file->second.streaming && device->second.sends_pictures &&
                     !file->second.queued.empty();
  revents = ready ? POLLIN : 0;
  return ready ? 1 : 0;
}

void FakeV4l2::close(int fd) {
  std::lock_guard lock(mutex_);
  files_.erase(fd);
}

std::vector<std::string> FakeV4l2::list_dir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (dir == "/dev") {
    for (const auto& [path, device] : devices_) names.push_back(path.substr(5));
    names.insert(names.end(), plain_nodes_.begin(), plain_nodes_.end());
    std::reverse(names.begin(), names.end());  // a directory promises no order
  } else if (dir == "/dev/v4l/by-id") {
    // Links whose device has been removed are still listed; canonical answers nullopt for them.
    for (const auto& [name, target] : by_id_) names.push_back(name);
  }
  return names;
}

std::optional<std::string> FakeV4l2::canonical(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string prefix = "/dev/v4l/by-id/";
  if (path.rfind(prefix, 0) == 0) {
    auto it = by_id_.find(path.substr(prefix.size()));
    if (it != by_id_.end() && devices_.count(it->second) != 0) return it->second;
    return std::nullopt;
  }
  return path;
}

std::chrono::steady_clock::time_point FakeV4l2::now() {
  std::lock_guard lock(mutex_);
  return start_ + virtual_elapsed_;
}

void FakeV4l2::sleep_for(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Returns at once: four waits of 250 ms move now() by a second.
  virtual_elapsed_ += delay;
}

} // namespace vorn::linux_camera::testing
