/*
 * Implements the camera's room interface on a LiveKit room. Frames enter through a `KitSource`,
 * `publish_camera` puts that source's kit object on a track, and the sid it returns is the handle
 * `unpublish` needs. The blocking room calls run as jobs that hold their own shared pointers, so a
 * job under way does not depend on this object staying alive. `sources_` pairs a published sid
 * with its source from a successful publish to a successful removal.
 */
#include "media/native_camera/livekit_camera_room.h"

#include <algorithm>
#include <climits>

#include <vorn/livekit_room/track_sources.h>

namespace vorn::native_camera {

namespace {

namespace lk = livekit_room;

constexpr auto kPublishWait = std::chrono::milliseconds(15'000);

class KitSource final : public CameraVideoSource {
 public:
  KitSource(std::uint32_t width, std::uint32_t height)
      : source(std::make_shared<media_bindings::NativeVideoSource>(static_cast<int>(width), static_cast<int>(height),
                                                                   /*screencast=*/false)) {}
  void capture(const media_bindings::I420Frame& frame, std::int64_t timestamp_us) override {
    (void)source->capture_frame(frame, timestamp_us, media_bindings::VideoRotation::r0);
  }
  std::shared_ptr<media_bindings::NativeVideoSource> source;
};

class LiveKitCameraRoom final : public CameraRoom {
 public:
  LiveKitCameraRoom(core::Runtime& runtime, lk::RoomPtr room) : runtime_(runtime), room_(std::move(room)) {}

  CameraVideoSourcePtr create_video_source(std::uint32_t width, std::uint32_t height) override {
    return std::make_shared<KitSource>(width, height);
  }

  boost::asio::awaitable<core::Expected<CameraPublication, std::string>> publish_camera(
      CameraVideoSourcePtr source, CameraPublishOptions options) override {
    // Only `KitSource` exposes the kit object that a track is published on. A null pointer or a
    // source made elsewhere is refused here, before the room is asked for anything.
    auto kit = std::dynamic_pointer_cast<KitSource>(source);
    if (!kit) co_return core::unexpected(std::string("the camera source is not this room's"));
    lk::VideoPublishOptions publish;
    publish.name = "camera";
    publish.source = lk::TrackSource::camera;
    publish.video_codec = options.video_codec;
    // The ceilings are the top layer's; the lower layers take LiveKit's presets.
    publish.simulcast = options.simulcast;
    // Zero means no ceiling was given and leaves the publish option at its own default. The cast
    // to int needs the clamp first: 3,000,000,000 becomes 2,147,483,647 instead of a negative
    // rate.
    if (options.max_bitrate > 0) {
      publish.max_bitrate_bps = static_cast<int>(std::min<std::uint64_t>(options.max_bitrate, INT_MAX));
    }
    if (options.max_framerate > 0) publish.max_framerate = options.max_framerate;
    auto job = [room = room_, sources = sources_, kit, publish] {
      auto published = room->publish_video(*kit->source, publish, kPublishWait);
      // Recorded inside the job rather than after the `co_await`, so the source is kept even when
      // the awaiting coroutine never resumes.
      if (published) sources->keep(published->sid, kit->source);
      return published;
    };
    auto publishing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("publish interrupted"));
    auto published = co_await std::move(publishing);
    if (!published) co_return core::unexpected(std::move(published).error());
    co_return CameraPublication{published->sid};
  }

  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(CameraPublication publication) override {
    auto job = [room = room_, sources = sources_, sid = publication.sid] {
      auto removed = room->unpublish_track(sid);
      // A refused removal keeps the source, because the track may still be published and fed from
      // it.
      if (removed) sources->release(sid);
      return removed;
    };
    auto removing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("unpublish interrupted"));
    co_return co_await std::move(removing);
  }

  std::optional<CameraPublication> local_camera_publication() override {
    for (const auto& publication : room_->local_participant().publications) {
      if (publication.source == lk::TrackSource::camera) return CameraPublication{publication.sid};
    }
    return std::nullopt;
  }

 private:
  core::Runtime& runtime_;
  lk::RoomPtr room_;
  std::shared_ptr<lk::TrackSources> sources_ = std::make_shared<lk::TrackSources>();
};

} // namespace

CameraRoomPtr livekit_camera_room(core::Runtime& runtime, livekit_room::RoomPtr room) {
  return std::make_shared<LiveKitCameraRoom>(runtime, std::move(room));
}

} // namespace vorn::native_camera
