// Scaling and delivery of converted pictures: the part of the converter that
// needs the WebRTC kit's scaler (the conversion itself stays free of it).
#include <vorn/core/log.h>

#include "media/linux_camera/picture_conversion.h"

namespace vorn::linux_camera {

namespace {
constexpr std::string_view kLogTarget = "vorn_desktop_lib::linux_camera::linux";
} // namespace

void CameraConverter::deliver(std::span<const std::uint8_t> picture) {
  if (convert(picture)) {
    I420Frame frame = std::move(*output_);
    output_.reset();
    const auto w = static_cast<std::uint32_t>(frame.width);
    const auto h = static_cast<std::uint32_t>(frame.height);
    const auto [fw, fh] = fitted_size(w, h, max_width_, max_height_);
    if (fw == w && fh == h) {
      sink_(std::make_shared<const I420Frame>(std::move(frame)));
      return;
    }
    auto scaled = media_bindings::crop_and_scale_i420(frame, 0, 0, frame.width, frame.height, static_cast<int>(fw),
                                                      static_cast<int>(fh));
    if (scaled) {
      sink_(std::make_shared<const I420Frame>(std::move(*scaled)));
      return;
    }
  }
  ++skipped_;
  if (skipped_ == 1 || skipped_ % kSkippedLogEvery == 0) {
    VORN_WARN(kLogTarget, "linux camera frame could not be converted", {"skipped", std::to_string(skipped_)});
  }
}

} // namespace vorn::linux_camera
