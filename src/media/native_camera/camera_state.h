#pragma once

// The user's camera in the voice session's room: one local video track
// named "camera". This is the camera state of a voice session and what
// works on it: the revision gate that orders the web interface's starts and
// stops, the feed that admits the camera's frames, the task that opens the
// camera on the blocking pool, the watchdog that notices a camera that went
// quiet, taking the track out of the room, the start itself, and the open
// task of a Peerweave call's camera lane.
//
// Revisions: every start and stop carries one; only a strictly larger one
// than the last accepted takes effect. Work started for an older revision
// notices at its next check and gives up, closing what it opened.
//
// Thread: the operations run on runtime tasks; the frame sink on the
// capture thread; closing a capture on a short-lived "vorn-camera-close"
// thread so that no task waits for a capture thread. The revision lock and
// the slot lock are never held across a wait; the track lock (a task lock)
// is held across the waits of a start and of a stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>

#include "media/linux_camera/v4l2_camera.h"
#include "media/native_camera/seams.h"

namespace vorn::native_camera {

inline constexpr std::string_view kCameraCancelled = "camera cancelled";
inline constexpr std::string_view kTrackStillClosing = "camera track is still closing";
inline constexpr std::string_view kNoPicture = "the camera sent no picture";
inline constexpr std::string_view kCamerasTimedOut = "cameras timed out";
inline constexpr std::string_view kMainWindowOnly = "video is owned by the main window";
inline constexpr std::string_view kVoiceSessionEnded = "voice session ended";
inline constexpr std::string_view kPublishCameraPrefix = "publish camera: ";
inline constexpr std::string_view kCameraLogTarget = "vorn_desktop_lib::native_camera";

inline constexpr std::chrono::seconds kUnpublishLimit{5};
inline constexpr std::chrono::seconds kListLimit{5};
inline constexpr std::chrono::seconds kFirstPictureLimit{6};
inline constexpr std::chrono::milliseconds kFirstPicturePoll{30};
inline constexpr std::chrono::seconds kPublishLimit{15};
inline constexpr std::chrono::seconds kWatchdogPeriod{1};
inline constexpr std::uint64_t kStallSeconds = 3;  // a gap of more whole seconds is a stall

// The `options` of a camera start and a call's camera settings.
struct CameraOptions {
  std::optional<std::string> device;  // absent or null: the first listed camera
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t bitrate = 0;
};
constexpr auto json_describe(const CameraOptions*) {
  using core::json_field;
  return core::json_record<CameraOptions>(
      "CameraOptions", core::UnknownFields::skip, json_field("device", &CameraOptions::device, core::Presence::defaulted),
      json_field("width", &CameraOptions::width), json_field("height", &CameraOptions::height),
      json_field("fps", &CameraOptions::fps), json_field("bitrate", &CameraOptions::bitrate));
}

// Width 160…1920, height 120…1080, fps 10…30, bitrate 150000…4000000.
[[nodiscard]] CameraOptions normalise_camera_options(CameraOptions options);

// One entry of the camera list answer.
struct CameraDevice {
  std::string id;
  std::string label;
};
constexpr auto json_describe(const CameraDevice*) {
  using core::json_field;
  return core::json_record<CameraDevice>("CameraDevice", core::UnknownFields::skip, json_field("id", &CameraDevice::id),
                                         json_field("label", &CameraDevice::label));
}

// The newest picture the camera delivered, as it came (before any bounding),
// for the self preview. Readers and the camera only ever try its lock.
struct CameraPreview {
  std::mutex lock;
  linux_camera::FramePtr frame;  // guarded by lock
  std::int64_t timestamp_us = 0;  // guarded by lock
};

// The life of one camera run, shared by the start, the frame sink and the
// watchdog. A stopped feed is never reused.
struct CameraFeed {
  explicit CameraFeed(core::Clock::time_point started) : started_at(started) {}
  const core::Clock::time_point started_at;
  CameraPreview preview;
  std::atomic<std::uint64_t> last_picture_ms{0};  // 0: none yet
  std::atomic<bool> stopped{false};
  std::atomic<bool> stalled{false};
  std::atomic<std::uint64_t> fps_cap{0};  // 0: none
  std::atomic<std::uint64_t> last_admitted_us{0};
  std::atomic<bool> limit_to_360p{false};
};
using CameraFeedPtr = std::shared_ptr<CameraFeed>;

// The camera of one voice session.
class CameraState {
 public:
  CameraState() = default;
  CameraState(const CameraState&) = delete;
  CameraState& operator=(const CameraState&) = delete;

  // Under the revision lock; read without it by the checks.
  std::mutex revision_lock;
  std::atomic<std::uint64_t> revision{0};
  std::atomic<bool> closed{false};

  core::AsyncMutex track_lock;

  std::mutex slot_lock;  // guards the four slots
  CameraFeedPtr feed;
  std::optional<linux_camera::CameraCapture> capture;
  std::optional<CameraPublication> publication;
  std::optional<core::Task<void>> watchdog;

  // Whether a start or stop of `rev` has been overtaken.
  [[nodiscard]] bool moved_on(std::uint64_t rev) const { return closed.load() || revision.load() != rev; }
};
using CameraStatePtr = std::shared_ptr<CameraState>;

// What the camera tasks run on.
struct CameraServices {
  core::Runtime* runtime = nullptr;
  core::ClockPtr clock;  // every camera deadline and the frame stamps
  linux_camera::V4l2IoPtr io;
};

// The newest picture of the camera the state holds a feed for, as it came,
// for the user's own preview; nothing before the first picture or while the
// camera is writing one (the preview is only ever tried, never waited for).
struct CameraPicture {
  linux_camera::FramePtr frame;
  std::int64_t timestamp_us = 0;
};
[[nodiscard]] std::optional<CameraPicture> camera_preview(CameraState& state);
// A camera that stopped sending pictures and has not been stopped since.
[[nodiscard]] bool camera_has_failed(CameraState& state);

// Accepts `rev` when the state is open and `rev` is newer than the last.
[[nodiscard]] bool advance_camera_revision(CameraState& state, std::uint64_t rev);
// Ends the running camera without waiting: aborts the watchdog, stops the
// feed and closes the capture on a "vorn-camera-close" thread.
void shut_down_camera_feed(CameraState& state);
// The voice session ended: no revision is accepted any more.
void close_camera_state(CameraState& state);
// Takes the camera track out of the room within 5 s; otherwise keeps the
// publication for a later try and fails with "camera track is still closing".
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> unpublish_camera_track(CameraState& state,
                                                                                              CameraRoom& room,
                                                                                              core::Clock& clock);
// Stops and joins a capture on a detached "vorn-camera-close" thread (in
// place when no thread can be started).
void close_camera_capture(linux_camera::CameraCapture capture);

// The frame sink of a camera: stamps, admits under the feed's rate cap,
// bounds to 640 × 360 when asked, feeds the source and keeps the preview.
[[nodiscard]] linux_camera::CameraFrameSink camera_frame_sink(CameraFeedPtr feed, CameraVideoSourcePtr source,
                                                              core::ClockPtr clock);
// Marks the feed stalled once it has gone more than 3 s without a picture.
[[nodiscard]] boost::asio::awaitable<void> camera_watchdog(CameraFeedPtr feed, core::ClockPtr clock);

// Opens the camera unless `rev` has been overtaken (blocking; the pool's).
[[nodiscard]] core::Expected<linux_camera::CameraCapture, std::string> open_camera_task(
    const CameraServices& services, const std::optional<std::string>& device, linux_camera::CameraRequest request,
    CameraState& state, std::uint64_t rev, linux_camera::CameraFrameSink sink);

// The start: open, first picture, publish, watchdog. Null or an error text.
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> start_camera(
    CameraServices services, CameraStatePtr state, CameraRoomPtr room, std::uint64_t rev, CameraOptions options);
// The stop: null, or "camera track is still closing".
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> stop_camera(CameraServices services,
                                                                                  CameraStatePtr state,
                                                                                  CameraRoomPtr room,
                                                                                  std::uint64_t rev);
// The camera list, at most 5 s.
[[nodiscard]] boost::asio::awaitable<core::Expected<std::vector<CameraDevice>, std::string>> list_camera_devices(
    CameraServices services);

// The camera lane of a Peerweave call: its result slot holds the open
// capture or the open's error text.
struct CallCameraSlot {
  std::mutex lock;
  std::optional<std::variant<linux_camera::CameraCapture, std::string>> result;  // guarded by lock
};
// Opens the call's camera at revision 0 and stores the outcome while the
// call's state still wants it; a capture it replaces or discards is closed
// on a "vorn-camera-close" thread.
[[nodiscard]] boost::asio::awaitable<void> call_camera_open_task(CameraServices services, CameraOptions options,
                                                                 CameraStatePtr ticket,
                                                                 std::shared_ptr<CallCameraSlot> slot,
                                                                 linux_camera::CameraFrameSink sink);

} // namespace vorn::native_camera
