/*
 * Supplies a camera source that owns its kit video source directly and belongs to no room.
 * `LiveKitCameraRoom` accepts only its own source type, so its `publish_camera` refuses a source
 * made here.
 */
#include "media/native_camera/seams.h"

namespace vorn::native_camera {

namespace {

class NativeSource final : public CameraVideoSource {
 public:
  NativeSource(std::uint32_t width, std::uint32_t height)
      : source_(static_cast<int>(width), static_cast<int>(height), /*screencast=*/false) {}
  void capture(const media_bindings::I420Frame& frame, std::int64_t timestamp_us) override {
    (void)source_.capture_frame(frame, timestamp_us, media_bindings::VideoRotation::r0);
  }

 private:
  media_bindings::NativeVideoSource source_;
};

} // namespace

CameraVideoSourcePtr native_camera_video_source(std::uint32_t width, std::uint32_t height) {
  return std::make_shared<NativeSource>(width, height);
}

} // namespace vorn::native_camera
