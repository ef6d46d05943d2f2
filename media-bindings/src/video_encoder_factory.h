#pragma once

// The video encoder factory of every bindings peer connection: a hardware
// encoder where the machine has one, the kit's software codecs otherwise,
// each inside the kit's simulcast adapter with a software fallback, and every
// software H.264 encoder held in the real-time video (camera) mode whatever
// mode the caller asks for.
//
// Thread-safety: no mutable state after construction; the kit calls it from
// its encoder threads.
//
// Kit-facing: include only from sources compiled with the kit's defines.

#include <functional>
#include <memory>
#include <vector>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vorn::media_bindings {

// The machine's usable hardware encoder factories, at most one, best first.
// This kit carries no NVIDIA or VA-API factory, so the default finds none;
// tests hand in a stand-in.
using HardwareEncoderProbe = std::function<std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>>()>;

// Holds a software H.264 encoder in the camera mode and names itself so.
class CameraModeH264Encoder : public webrtc::VideoEncoder {
 public:
  explicit CameraModeH264Encoder(std::unique_ptr<webrtc::VideoEncoder> wrapped) : wrapped_(std::move(wrapped)) {}
  int InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return wrapped_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return wrapped_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    return wrapped_->Encode(frame, frame_types);
  }
  void SetRates(const RateControlParameters& parameters) override { wrapped_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { wrapped_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt_ms) override { wrapped_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& notification) override {
    wrapped_->OnLossNotification(notification);
  }
  EncoderInfo GetEncoderInfo() const override;

 private:
  std::unique_ptr<webrtc::VideoEncoder> wrapped_;
};

class VideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  class InternalFactory;

  VideoEncoderFactory();
  explicit VideoEncoderFactory(const HardwareEncoderProbe& probe);
  ~VideoEncoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  // A simulcast adapter over the internal factory, with the camera-mode
  // software factory as its fallback; none for a codec nobody lists.
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<InternalFactory> internal_;
  std::unique_ptr<webrtc::VideoEncoderFactory> camera_mode_software_;
};

} // namespace vorn::media_bindings
