/*
 * Finds V4L2 capture devices, agrees on a format with one of them and streams its pictures into a
 * CameraConverter on a thread of its own. open_camera lists the cameras, opens the wanted node,
 * sets the format and only then starts streaming, because the driver sizes its buffers for the
 * format in force. The thread takes one filled buffer at a time, has it converted in place and
 * gives it back to the driver. Device calls go through V4l2Io, which reports failures as negated
 * errno values. CameraCapture and the thread share a stop flag: close() sets it and then joins.
 */
#include "media/linux_camera/v4l2_camera.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include <vorn/core/log.h>

namespace vorn::linux_camera {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop_lib::linux_camera::linux";
constexpr std::uint32_t kCapVideoCapture = 0x00000001;
constexpr std::uint32_t kCapStreaming = 0x04000000;
constexpr std::uint32_t kCapIoMc = 0x20000000;
constexpr std::uint32_t kCapDeviceCaps = 0x80000000;
constexpr std::uint32_t kBufFlagError = 0x40;
// Upper bound for each enumeration below, so that a driver which never reports the end of its list
// cannot keep the loop running.
constexpr unsigned kMaxListed = 64;

// A failure on the way to an open camera: a system error number, or a text.
struct CameraError {
  // Zero means that no system call failed and `text` holds the reason; failure_text() tells the
  // two cases apart by this value.
  int system = 0;
  std::string text;
};

std::string system_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Repeats the open while a signal interrupts it, so callers see either a descriptor or a negated
// errno other than EINTR.
int open_retrying(V4l2Io& io, const std::string& path) {
  int fd;
  do fd = io.open(path);
  while (fd == -EINTR);
  return fd;
}

int ioctl_retrying(V4l2Io& io, int fd, unsigned long request, void* arg) {
  int result;
  do result = io.ioctl(fd, request, arg);
  while (result == -EINTR);
  return result;
}

struct MappedBuffer {
  void* address = nullptr;
  std::size_t length = 0;
};

// An open device node; `drop` gives every driver resource back, `close`
// then releases the descriptor.
class V4l2Camera {
 public:
  // Takes ownership of `fd`; `io` is kept by reference and has to outlive this object, since the
  // destructor still makes calls through it.
  V4l2Camera(V4l2Io& io, int fd) : io_(io), fd_(fd) {}
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;
  ~V4l2Camera() { release(); }

  // May be called more than once: the descriptor becomes -1 after the close, so the destructor
  // does nothing after an explicit release.
  void release() {
    if (fd_ < 0) return;
    drop();
    io_.close(fd_);
    fd_ = -1;
  }

  [[nodiscard]] int ioctl(unsigned long request, void* arg) { return ioctl_retrying(io_, fd_, request, arg); }

  [[nodiscard]] std::vector<std::uint32_t> enum_formats() {
    std::vector<std::uint32_t> codes;
    for (unsigned index = 0; index < kMaxListed; ++index) {
      v4l2_fmtdesc desc{};
      desc.index = index;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (ioctl(VIDIOC_ENUM_FMT, &desc) != 0) break;
      codes.push_back(desc.pixelformat);
    }
    return codes;
  }

  // An error on the first index means the driver cannot list sizes for this code and is returned
  // as a positive errno. An error on a later index is simply the end of the list.
  [[nodiscard]] core::Expected<std::vector<v4l2_frmsizeenum>, int> enum_frame_sizes(std::uint32_t code) {
    std::vector<v4l2_frmsizeenum> sizes;
    for (unsigned index = 0; index < kMaxListed; ++index) {
      v4l2_frmsizeenum size{};
      size.index = index;
      size.pixel_format = code;
      if (const int r = ioctl(VIDIOC_ENUM_FRAMESIZES, &size); r != 0) {
        if (index == 0) return core::unexpected(-r);
        break;
      }
      sizes.push_back(size);
      // A stepwise or continuous entry describes the whole range by itself, so there is nothing
      // further to ask for.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
    return sizes;
  }

  [[nodiscard]] core::Expected<std::vector<v4l2_fract>, int> enum_frame_intervals(std::uint32_t code,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) {
    std::vector<v4l2_fract> intervals;
    for (unsigned index = 0; index < kMaxListed; ++index) {
      v4l2_frmivalenum interval{};
      interval.index = index;
      interval.pixel_format = code;
      interval.width = width;
      interval.height = height;
      if (const int r = ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval); r != 0) {
        if (index == 0) return core::unexpected(-r);
        break;
      }
      if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        intervals.push_back(interval.discrete);
      } else {
        // The shortest interval of a range is its highest frame rate, and list_modes() looks only
        // for the highest.
        intervals.push_back(interval.stepwise.min);
        break;
      }
    }
    return intervals;
  }

  // The driver may adjust the size and pixel format instead of refusing them, so the result is
  // built from what it wrote back. Callers must check and use that result, not the values they
  // asked for.
  [[nodiscard]] core::Expected<CameraFormat, int> set_format(std::uint32_t code, std::uint32_t width,
                                                             std::uint32_t height) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = code;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int r = ioctl(VIDIOC_S_FMT, &format); r != 0) return core::unexpected(-r);
    return CameraFormat{format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height,
                        format.fmt.pix.bytesperline};
  }

  // The rate is a wish: the result is ignored, so a camera without rate control still streams at
  // its own pace. The interval is the inverse of the rate, 1/30 s for 30, and a zero rate becomes
  // 1 to keep the denominator valid.
  void set_frame_rate(std::uint32_t fps) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = fps == 0 ? 1 : fps;
    (void)ioctl(VIDIOC_S_PARM, &parm);
  }

  // Requests the buffers, maps each one, queues them all and then turns the stream on. Any failure
  // after the request goes through drop(), which undoes just the steps already taken, so the
  // caller gets back an object holding no buffers.
  [[nodiscard]] std::optional<CameraError> start_streaming(std::uint32_t count) {
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int r = ioctl(VIDIOC_REQBUFS, &request); r != 0) return CameraError{-r, {}};
    // Set before the count is checked, so that drop() also returns a grant that is too small to
    // use.
    requested_ = true;
    // The driver may grant a different count than asked. With fewer than two buffers it would have
    // none to fill while a picture is being converted.
    if (request.count < 2) {
      drop();
      return CameraError{0, std::string(kTooFewBuffers)};
    }
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.index = index;
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      int error = 0;
      if (const int r = ioctl(VIDIOC_QUERYBUF, &buffer); r != 0) {
        error = -r;
      } else if (buffer.length == 0) {
        error = EINVAL;
      } else if (void* address = io_.mmap(fd_, buffer.length, buffer.m.offset, error); address != nullptr) {
        buffers_.push_back({address, buffer.length});
      }
      if (error != 0) {
        drop();
        return CameraError{error, {}};
      }
    }
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
      if (const int r = queue(index); r != 0) {
        drop();
        return CameraError{-r, {}};
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int r = ioctl(VIDIOC_STREAMON, &type); r != 0) {
      drop();
      return CameraError{-r, {}};
    }
    streaming_ = true;
    return std::nullopt;
  }

  // True: a picture was read or there was nothing to read; an error ends the capture.
  [[nodiscard]] core::Expected<void, std::string> read_picture(CameraConverter& converter) {
    short revents = 0;
    const int ready = io_.poll(fd_, static_cast<int>(kCapturePollTimeout.count()), revents);
    // An interrupted wait is not repeated here: returning lets the capture loop look at the stop
    // flag first. A timeout returns for the same reason.
    if (ready == -EINTR || ready == 0) return {};
    if (ready < 0) return core::unexpected(system_text(-ready));
    // An error state with a picture still waiting is not final yet; the picture is read first.
    // Without one the device counts as gone and is reported as ENODEV.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
      return core::unexpected(system_text(ENODEV));
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (const int r = ioctl(VIDIOC_DQBUF, &buffer); r != 0) {
      // Nothing was ready to dequeue after all, which is no reason to end the capture.
      if (r == -EAGAIN) return {};
      return core::unexpected(system_text(-r));
    }
    if (buffer.index < buffers_.size()) {
      const MappedBuffer& mapped = buffers_[buffer.index];
      // The driver's byte count is capped at the mapped length, so the span never reaches past the
      // mapping.
      const std::size_t used = std::min<std::size_t>(mapped.length, buffer.bytesused);
      // Pictures the driver marked as damaged and empty ones are passed over without reaching the
      // converter, so they do not add to its skipped count.
      if ((buffer.flags & kBufFlagError) == 0 && used > 0) {
        converter.deliver(std::span(static_cast<const std::uint8_t*>(mapped.address), used));
      }
    }
    // The buffer goes back only after deliver() has returned, because the driver may overwrite it
    // once it is queued. Skipped pictures are requeued too; otherwise the driver would run out of
    // buffers.
    if (const int r = queue(buffer.index); r != 0) return core::unexpected(system_text(-r));
    return {};
  }

  // The order is stop, unmap, free: a driver may refuse to free buffers that are still mapped. The
  // two flags and the cleared list make a second call harmless, and a device that was only queried
  // gets no calls at all.
  void drop() {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)ioctl(VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const MappedBuffer& buffer : buffers_) io_.munmap(buffer.address, buffer.length);
    buffers_.clear();
    if (requested_) {
      v4l2_requestbuffers request{};
      request.count = 0;
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      (void)ioctl(VIDIOC_REQBUFS, &request);
      requested_ = false;
    }
  }

 private:
  int queue(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return ioctl(VIDIOC_QBUF, &buffer);
  }

  V4l2Io& io_;
  int fd_;
  std::vector<MappedBuffer> buffers_;
  bool streaming_ = false;
  bool requested_ = false;
};

// Accepts "video" followed by a decimal number, so "video10" gives 10 while "video" and "video1a"
// give nothing. At most ten digits are read, which cannot overflow the 64-bit value before it is
// checked against the 32-bit limit.
std::optional<std::uint32_t> video_node_number(const std::string& name) {
  if (name.rfind("video", 0) != 0) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(5);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The card name up to its first zero byte, invalid UTF-8 replaced, trimmed.
std::string card_label(const std::uint8_t (&card)[32]) {
  // A name that fills all 32 bytes has no terminator, so the array size bounds the search as well.
  std::size_t length = 0;
  while (length < sizeof(card) && card[length] != 0) ++length;
  std::string text;
  for (std::size_t i = 0; i < length;) {
    const std::uint8_t c = card[i];
    // The sequence length comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3, and a stray
    // continuation byte such as 0x80 gives 0 and counts as invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n != 0 && i + n <= length;
    for (std::size_t k = 1; valid && k < n; ++k) valid = (card[i + k] & 0xC0) == 0x80;
    if (valid) {
      text.append(reinterpret_cast<const char*>(card + i), n);
      i += n;
    } else {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped after a bad sequence, so a good character behind it survives:
      // 0xC3 0x28 becomes the replacement character followed by "(".
      ++i;
    }
  }
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "Camera";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// One device can have several nodes. When the driver fills in device_caps, that word describes
// this node, while `capabilities` covers the device as a whole. Capture and streaming must both be
// set and the media-controller bit must be clear, which the single masked comparison checks
// together.
bool usable_capabilities(const v4l2_capability& caps) {
  const std::uint32_t word = (caps.capabilities & kCapDeviceCaps) != 0 ? caps.device_caps : caps.capabilities;
  return (word & (kCapVideoCapture | kCapStreaming | kCapIoMc)) == (kCapVideoCapture | kCapStreaming);
}

// Clamps `wanted` into the range and rounds it down to a step counted from `min`, not from zero.
// With 1000 wanted, a range of 160 to 1920 and step 16, d is 840, its remainder is 8 and the
// result is 992. A maximum below the minimum yields the minimum, and a zero step counts as 1.
std::uint32_t snap(std::uint32_t wanted, std::uint32_t min, std::uint32_t max, std::uint32_t step) {
  const std::uint32_t d = wanted < min ? 0 : std::min(wanted, std::max(max, min)) - min;
  return min + d - d % std::max<std::uint32_t>(step, 1);
}

std::vector<CameraMode> list_modes(V4l2Camera& camera, const CameraRequest& request) {
  std::vector<CameraMode> modes;
  for (const std::uint32_t code : camera.enum_formats()) {
    if (!is_supported_fourcc(code)) continue;
    auto sizes = camera.enum_frame_sizes(code);
    if (!sizes) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;
    for (const v4l2_frmsizeenum& size : *sizes) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        candidates.emplace_back(size.discrete.width, size.discrete.height);
        continue;
      }
      const auto& s = size.stepwise;
      const std::uint32_t w = snap(request.width, s.min_width, s.max_width, s.step_width);
      const std::uint32_t h = snap(request.height, s.min_height, s.max_height, s.step_height);
      candidates.emplace_back(w, h);
      // The largest size is offered beside the snapped one, unless both are equal, so
      // pick_camera_mode() has a second choice if the snapped size turns out too slow.
      if (s.max_width != 0 && s.max_height != 0 && (s.max_width != w || s.max_height != h)) {
        candidates.emplace_back(s.max_width, s.max_height);
      }
    }
    for (const auto& [w, h] : candidates) {
      if (w < 2 || h < 2) continue;
      double max_fps = 0;
      bool any = false;
      if (auto intervals = camera.enum_frame_intervals(code, w, h)) {
        for (const v4l2_fract& f : *intervals) {
          if (f.numerator == 0 || f.denominator == 0) continue;
          max_fps = any ? std::max(max_fps, static_cast<double>(f.denominator) / f.numerator)
                        : static_cast<double>(f.denominator) / f.numerator;
          any = true;
        }
      }
      // Without a usable interval the mode is assumed to reach 30 frames per second, so it is not
      // ranked as slow merely because the driver gives no rates.
      modes.push_back({any ? max_fps : 30.0, code, w, h});
    }
  }
  return modes;
}

// Both the choice of a mode and the rate set on the device use this value, so they agree: a
// request for 60 is treated as 30, and 0 as 1.
std::uint32_t target_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 30); }

core::Expected<CameraFormat, CameraError> choose_camera_format(V4l2Camera& camera, const CameraRequest& request) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> trials;
  if (auto mode = pick_camera_mode(list_modes(camera, request), request)) {
    trials.emplace_back(mode->fourcc, mode->width, mode->height);
  } else {
    // With no listed mode to go by, the two formats are tried blind at the requested size, and the
    // driver's answer decides.
    trials.emplace_back(kMjpg, request.width, request.height);
    trials.emplace_back(kYuyv, request.width, request.height);
  }
  int last_error = 0;
  for (const auto& [code, width, height] : trials) {
    auto format = camera.set_format(code, width, height);
    if (!format) {
      last_error = format.error();
      continue;
    }
    // A driver can accept the call and still answer with a layout the converter does not know; the
    // next trial then gets its turn.
    if (is_supported_fourcc(format->fourcc) && format->width >= 2 && format->height >= 2) {
      camera.set_frame_rate(target_fps(request.fps));
      return *format;
    }
  }
  // A system error takes precedence over the general text, because open_camera() needs to see
  // EBUSY in order to try again.
  if (last_error != 0) return core::unexpected(CameraError{last_error, {}});
  return core::unexpected(CameraError{0, std::string(kNoUsableFormat)});
}

std::string failure_text(const CameraError& error) {
  switch (error.system) {
    case 0:
      return std::string(kCameraFailedPrefix) + error.text;
    case EPERM:
    case EACCES:
      return std::string(kNoPermission);
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return std::string(kNotConnected);
    case EBUSY:
      return std::string(kInUse);
    case ENOSPC:
      return std::string(kNoBandwidth);
    default:
      return std::string(kCameraFailedPrefix) + system_text(error.system);
  }
}

// `io` keeps the system-call layer alive for as long as the device uses it.
void run_camera_thread([[maybe_unused]] V4l2IoPtr io, std::unique_ptr<V4l2Camera> camera, CameraFormat format,
                       CameraRequest request, std::shared_ptr<std::atomic<bool>> stop, CameraFrameSink sink) {
  pthread_setname_np(pthread_self(), "vorn-camera");
  {
    // The inner block destroys the converter, and the sink it holds, before the device is
    // released.
    CameraConverter converter(format, request.width, request.height, std::move(sink));
    // The flag is read between pictures only, so a stop takes effect after the current read, which
    // waits no longer than the poll timeout for a picture to arrive.
    while (!stop->load()) {
      auto read = camera->read_picture(converter);
      if (!read) {
        VORN_WARN(kLogTarget, "linux camera stopped", {"error", read.error()});
        break;
      }
    }
  }
  // Released here while `io` is certainly alive, so the order in which the parameters are
  // destroyed does not matter.
  camera->release();
}

} // namespace

CameraCapture::CameraCapture(std::string label, std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : label_(std::move(label)), stop_(std::move(stop)), thread_(std::move(thread)) {}

CameraCapture& CameraCapture::operator=(CameraCapture&& other) noexcept {
  if (this != &other) {
    // The running capture must end first, since assigning to a std::thread that is still joinable
    // terminates the program.
    close();
    label_ = std::move(other.label_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CameraCapture::~CameraCapture() { close(); }

// Returns once the capture thread has ended, after which the sink gets no more pictures. Repeated
// calls and calls on a moved-from object do nothing. It must not be called from inside the sink,
// because the thread cannot join itself.
void CameraCapture::close() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

// The smallest key wins, compared from left to right: fast enough, large enough, closest area,
// uncompressed before compressed, then rate. For 1280x720 at 30, a 640x480 mode at 30 beats a
// 1280x720 mode at 10, because speed is compared before size.
std::optional<CameraMode> pick_camera_mode(const std::vector<CameraMode>& modes, const CameraRequest& request) {
  const double target = target_fps(request.fps);
  using Key = std::tuple<bool, bool, std::int64_t, bool, std::int64_t>;
  std::optional<CameraMode> best;
  Key best_key{};
  for (const CameraMode& mode : modes) {
    if (!is_supported_fourcc(mode.fourcc) || mode.width < 2 || mode.height < 2 || !(mode.max_fps > 0)) continue;
    // The half-frame margin lets a 29.97 mode satisfy a target of 30.
    const bool slow = target > mode.max_fps + 0.5;
    const bool small = mode.width < request.width || mode.height < request.height;
    const auto area = static_cast<std::int64_t>(mode.width) * mode.height;
    const auto rate = static_cast<std::int64_t>(1000.0 * mode.max_fps);
    // The signs flip with the case: among modes that are too small the largest area wins,
    // otherwise the smallest that covers the request. Likewise the fastest of the slow modes wins,
    // but the lowest sufficient rate among the others.
    const Key key{slow, small, small ? -area : area, is_compressed_fourcc(mode.fourcc), slow ? -rate : rate};
    if (!best || key < best_key) {
      best = mode;
      best_key = key;
    }
  }
  return best;
}

std::vector<CameraEntry> list_cameras(V4l2Io& io) {
  std::map<std::string, std::string> by_id;
  auto links = io.list_dir("/dev/v4l/by-id");
  std::sort(links.begin(), links.end());
  for (const std::string& name : links) {
    const std::string link = "/dev/v4l/by-id/" + name;
    // The first link in sorted order is kept when several lead to one node, so the id does not
    // depend on the directory order.
    if (auto target = io.canonical(link)) by_id.emplace(*target, link);
  }
  std::vector<std::pair<std::uint32_t, std::string>> nodes;
  for (const std::string& name : io.list_dir("/dev")) {
    if (auto number = video_node_number(name)) nodes.emplace_back(*number, "/dev/" + name);
  }
  // Sorting by number puts video2 before video10, and open_camera() takes the first entry when no
  // device is named.
  std::sort(nodes.begin(), nodes.end());

  std::vector<CameraEntry> cameras;
  std::map<std::string, unsigned> label_counts;
  for (const auto& [number, path] : nodes) {
    const int fd = open_retrying(io, path);
    if (fd < 0) continue;
    // Owns the descriptor for this round of the loop, so it is closed on each `continue` as well.
    V4l2Camera camera(io, fd);
    v4l2_capability caps{};
    if (camera.ioctl(VIDIOC_QUERYCAP, &caps) != 0 || !usable_capabilities(caps)) continue;
    const auto codes = camera.enum_formats();
    if (std::none_of(codes.begin(), codes.end(), is_supported_fourcc)) continue;
    std::string label = card_label(caps.card);
    const unsigned count = ++label_counts[label];
    // Cameras of the same name are told apart by a counter: "Webcam", then "Webcam (2)".
    if (count > 1) label += " (" + std::to_string(count) + ")";
    auto link = by_id.find(path);
    cameras.push_back({path, link != by_id.end() ? link->second : path, std::move(label)});
  }
  return cameras;
}

core::Expected<CameraCapture, std::string> open_camera(V4l2IoPtr io, const std::optional<std::string>& device_id,
                                                       CameraRequest request, CameraFrameSink sink) {
  const auto cameras = list_cameras(*io);
  if (cameras.empty()) return core::unexpected(std::string(kNoCameraFound));
  const CameraEntry* entry = &cameras.front();
  if (device_id) {
    auto found = std::find_if(cameras.begin(), cameras.end(), [&](const CameraEntry& e) { return e.id == *device_id; });
    // The user chose this camera; opening another one instead would show a
    // camera they did not pick.
    if (found == cameras.end()) return core::unexpected(std::string(kNotConnected));
    entry = &*found;
  }

  // A camera that was just closed elsewhere may stay busy for a moment, so EBUSY is retried until
  // this time. The clock is checked after an attempt, so at least one is always made, and other
  // errors return at once.
  const auto deadline = io->now() + kBusyRetryFor;
  std::unique_ptr<V4l2Camera> camera;
  CameraFormat format;
  for (;;) {
    CameraError error;
    const int fd = open_retrying(*io, entry->path);
    if (fd < 0) {
      error.system = -fd;
    } else {
      camera = std::make_unique<V4l2Camera>(*io, fd);
      if (auto chosen = choose_camera_format(*camera, request); !chosen) {
        error = chosen.error();
      } else if (auto failed = camera->start_streaming(kRequestedBuffers)) {
        error = *failed;
      } else {
        format = *chosen;
        break;
      }
      // The failed device is closed before the wait, so this process does not hold it open between
      // attempts.
      camera.reset();
    }
    if (error.system == EBUSY && io->now() < deadline) {
      io->sleep_for(kBusyRetryStep);
      continue;
    }
    return core::unexpected(failure_text(error));
  }

  VORN_INFO(kLogTarget, "linux camera streaming", {"camera", entry->label}, {"fourcc", fourcc_text(format.fourcc)},
            {"width", std::to_string(format.width)}, {"height", std::to_string(format.height)});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // From here on the device belongs to the capture thread alone. If the thread cannot be
    // started, the moved arguments are destroyed during unwinding, which stops the stream and
    // closes the node.
    std::thread thread(run_camera_thread, io, std::move(camera), format, request, stop, std::move(sink));
    return CameraCapture(entry->label, std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return core::unexpected("camera thread: " + e.code().message() + " (os error " +
                            std::to_string(e.code().value()) + ")");
  }
}

} // namespace vorn::linux_camera
