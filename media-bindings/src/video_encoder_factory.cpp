// The bindings' video encoder factory and the camera-mode H.264 encoder.

#include "video_encoder_factory.h"

#include "absl/strings/match.h"
#include "api/video_codecs/video_encoder_factory_template.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp8_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp9_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_open_h264_adapter.h"
#include "media/engine/simulcast_encoder_adapter.h"
#include "rtc_base/logging.h"

namespace vorn::media_bindings {
namespace {

// VP8, H.264, VP9: this kit has no AV1 encoder.
using SoftwareTemplate =
    webrtc::VideoEncoderFactoryTemplate<webrtc::LibvpxVp8EncoderTemplateAdapter,
                                        webrtc::OpenH264EncoderTemplateAdapter,
                                        webrtc::LibvpxVp9EncoderTemplateAdapter>;

// The kit's fuzzy match: the same codec by name regardless of case,
// preferring the entry whose identifying parameters match too.
[[nodiscard]] absl::optional<webrtc::SdpVideoFormat> fuzzy_match(const std::vector<webrtc::SdpVideoFormat>& formats,
                                                                 const webrtc::SdpVideoFormat& wanted) {
  absl::optional<webrtc::SdpVideoFormat> by_name;
  for (const auto& format : formats) {
    if (!absl::EqualsIgnoreCase(format.name, wanted.name)) continue;
    if (format.IsSameCodec(wanted)) return format;
    if (!by_name) by_name = format;
  }
  return by_name;
}

[[nodiscard]] std::unique_ptr<webrtc::VideoEncoder> camera_mode_if_h264(std::unique_ptr<webrtc::VideoEncoder> encoder,
                                                                         const std::string& name) {
  // Exactly "H264": the name as this factory lists it.
  if (encoder && name == "H264") {
    return std::make_unique<CameraModeH264Encoder>(std::move(encoder));
  }
  return encoder;
}

class CameraModeSoftwareFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return software_.GetSupportedFormats();
  }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    return software_.QueryCodecSupport(format, std::move(scalability_mode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    return camera_mode_if_h264(software_.CreateVideoEncoder(format), format.name);
  }

 private:
  SoftwareTemplate software_;
};

} // namespace

int CameraModeH264Encoder::InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) {
  webrtc::VideoCodec camera = *codec_settings;
  camera.mode = webrtc::VideoCodecMode::kRealtimeVideo;
  return wrapped_->InitEncode(&camera, settings);
}

webrtc::VideoEncoder::EncoderInfo CameraModeH264Encoder::GetEncoderInfo() const {
  EncoderInfo info = wrapped_->GetEncoderInfo();
  info.implementation_name += " (camera-mode)";
  return info;
}

class VideoEncoderFactory::InternalFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit InternalFactory(std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> hardware)
      : hardware_(std::move(hardware)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    auto formats = SoftwareTemplate().GetSupportedFormats();
    for (const auto& factory : hardware_) {
      for (auto& format : factory->GetSupportedFormats()) formats.push_back(std::move(format));
    }
    return formats;
  }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    SoftwareTemplate software;
    const auto matched = fuzzy_match(software.GetSupportedFormats(), format);
    if (!matched) return {.is_supported = false};
    return software.QueryCodecSupport(*matched, std::move(scalability_mode));
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    for (const auto& factory : hardware_) {
      for (const auto& supported : factory->GetSupportedFormats()) {
        if (supported.IsSameCodec(format)) {
          // A hardware failure does not fall through: the adapter's fallback takes over.
          return factory->CreateVideoEncoder(format);
        }
      }
    }
    SoftwareTemplate software;
    const auto matched = fuzzy_match(software.GetSupportedFormats(), format);
    if (!matched) {
      RTC_LOG(LS_ERROR) << "No VideoEncoder found for " << format.name;
      return nullptr;
    }
    return camera_mode_if_h264(software.CreateVideoEncoder(*matched), matched->name);
  }

 private:
  std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> hardware_;
};

VideoEncoderFactory::VideoEncoderFactory() : VideoEncoderFactory(HardwareEncoderProbe{}) {}

VideoEncoderFactory::VideoEncoderFactory(const HardwareEncoderProbe& probe)
    : internal_(std::make_unique<InternalFactory>(
          probe ? probe() : std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>>{})),
      camera_mode_software_(std::make_unique<CameraModeSoftwareFactory>()) {}

VideoEncoderFactory::~VideoEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
  return internal_->GetSupportedFormats();
}

webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  return internal_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  const auto formats = internal_->GetSupportedFormats();
  const bool listed = std::any_of(formats.begin(), formats.end(),
                                  [&](const webrtc::SdpVideoFormat& supported) { return supported.IsSameCodec(format); });
  if (!listed) {
    return nullptr;
  }
  return std::make_unique<webrtc::SimulcastEncoderAdapter>(internal_.get(), camera_mode_software_.get(), format);
}

} // namespace vorn::media_bindings
