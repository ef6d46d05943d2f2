#pragma once

// What the camera needs of the voice session's room, as one small interface:
// a native video source to feed, publishing the local video track "camera"
// on it, and taking a publication out again. `livekit_camera_room` is the
// real one over our room client; tests also drive the camera through a double.
//
// Thread: every member may be called from any runtime task; a source's
// `capture` is called on the camera's capture thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>
#include <vorn/media_bindings/video.h>

namespace vorn::native_camera {

// The WebRTC kit's native video source of the camera track.
class CameraVideoSource {
 public:
  virtual ~CameraVideoSource() = default;
  // Hands one frame to the track; a frame the kit refuses is dropped.
  virtual void capture(const media_bindings::I420Frame& frame, std::int64_t timestamp_us) = 0;
};
using CameraVideoSourcePtr = std::shared_ptr<CameraVideoSource>;

struct CameraPublication {
  std::string sid;
};

// How the camera track is published: source camera, H.264 with simulcast,
// no degradation preference, empty stream name.
struct CameraPublishOptions {
  std::uint64_t max_bitrate = 0;
  double max_framerate = 0;
  std::string video_codec = "h264";
  bool simulcast = true;
};

class CameraRoom {
 public:
  virtual ~CameraRoom() = default;

  // A source not marked as a screencast, of the given size.
  [[nodiscard]] virtual CameraVideoSourcePtr create_video_source(std::uint32_t width, std::uint32_t height) = 0;
  // Publishes the local video track "camera" on `source`; completes when the
  // room accepted or refused it (the room client's error text).
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<CameraPublication, std::string>> publish_camera(
      CameraVideoSourcePtr source, CameraPublishOptions options) = 0;
  // Removes the publication; completes when the room confirmed.
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<void, std::string>> unpublish(
      CameraPublication publication) = 0;
  // The local participant's first publication whose source is the camera.
  [[nodiscard]] virtual std::optional<CameraPublication> local_camera_publication() = 0;
};
using CameraRoomPtr = std::shared_ptr<CameraRoom>;

} // namespace vorn::native_camera
