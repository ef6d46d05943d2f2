#pragma once

// The Linux camera back end: finds the V4L2 capture devices, opens the one
// the user chose, agrees on a picture format, size and rate, maps the
// driver's buffers and runs one capture thread ("vorn-camera") per open
// camera that hands each picture through the converter to the caller's
// sink. Open failures become the camera feature's user-facing texts.
//
// Thread: `list_cameras` and `open_camera` block and belong on the blocking
// pool; the capture thread is the only user of the device once it runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vorn/core/expected.h>

#include "media/linux_camera/picture_conversion.h"
#include "media/linux_camera/v4l2_io.h"

namespace vorn::linux_camera {

inline constexpr std::string_view kNoPermission = "Vorn has no permission to open the camera";
inline constexpr std::string_view kNotConnected = "the camera is no longer connected";
inline constexpr std::string_view kInUse = "the camera is in use by another app";
inline constexpr std::string_view kNoBandwidth = "the camera needs more USB bandwidth than is free";
inline constexpr std::string_view kNoCameraFound = "no camera was found";
inline constexpr std::string_view kNoUsableFormat = "the camera offers no picture format Vorn can use";
inline constexpr std::string_view kTooFewBuffers = "the camera gave too few buffers";
inline constexpr std::string_view kCameraFailedPrefix = "camera failed: ";

inline constexpr std::chrono::milliseconds kBusyRetryFor{1500};
inline constexpr std::chrono::milliseconds kBusyRetryStep{50};
inline constexpr std::chrono::milliseconds kCapturePollTimeout{200};
inline constexpr std::uint32_t kRequestedBuffers = 4;

struct CameraEntry {
  std::string path;   // the device node
  std::string id;     // its by-id link, else the node
  std::string label;  // shown to the user
};

struct CameraRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct CameraMode {
  double max_fps = 0;
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CameraMode&) const = default;
};

// An open camera's handle: closing sets `stop` and joins the thread, which
// then gives the device up itself. Dropping an open handle closes it in place.
class CameraCapture {
 public:
  CameraCapture(std::string label, std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  CameraCapture(CameraCapture&&) noexcept = default;
  CameraCapture& operator=(CameraCapture&& other) noexcept;
  ~CameraCapture();

  [[nodiscard]] const std::string& label() const { return label_; }
  // Sets the stop flag and waits for the capture thread; a no-op when closed.
  void close();
  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  std::string label_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// The cameras in discovery order; never fails.
[[nodiscard]] std::vector<CameraEntry> list_cameras(V4l2Io& io);

// The mode `open_camera` asks a device for, from its listed modes (the
// first of equals wins); nothing when none qualifies.
[[nodiscard]] std::optional<CameraMode> pick_camera_mode(const std::vector<CameraMode>& modes,
                                                         const CameraRequest& request);

// Opens the camera `device_id` (the first listed when none is given) and
// starts its capture thread, which feeds `sink`. A given id that is no
// longer listed fails with "the camera is no longer connected".
[[nodiscard]] core::Expected<CameraCapture, std::string> open_camera(V4l2IoPtr io,
                                                                     const std::optional<std::string>& device_id,
                                                                     CameraRequest request, CameraFrameSink sink);

} // namespace vorn::linux_camera
