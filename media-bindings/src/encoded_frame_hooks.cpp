// Caller-given hooks on the kit's encoded-frame transformers, and key-frame
// requests on a receiving side.
//
// The kit hands a transformer each frame and takes it back through the
// callback it registered: video streams register one per SSRC, audio
// channels one for all. The hook runs inside `Transform`, on the kit's
// encoder or receive thread, and the frame goes back at once.

#include <map>
#include <mutex>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/make_ref_counted.h"
#include "kit.h"

namespace vorn::media_bindings {
namespace {

class KitEncodedFrameHook : public webrtc::FrameTransformerInterface {
 public:
  KitEncodedFrameHook(std::shared_ptr<EncodedFrameHook> hook, MediaKind kind, bool receiving)
      : hook_(std::move(hook)), kind_(kind), receiving_(receiving) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    EncodedFrame view;
    view.kind = kind_;
    const auto data = frame->GetData();
    view.data = {data.data(), data.size()};
    view.rtp_timestamp = frame->GetTimestamp();
    if (kind_ == MediaKind::video) {
      view.key_frame = static_cast<const webrtc::TransformableVideoFrameInterface&>(*frame).IsKeyFrame();
    } else if (receiving_) {
      // Only received audio frames carry their RTP header.
      const auto& header = static_cast<const webrtc::TransformableAudioFrameInterface&>(*frame).GetHeader();
      if (header.extension.hasAudioLevel) view.audio_level = header.extension.audioLevel;
    }
    std::vector<std::uint8_t> replacement;
    if (!hook_->on_frame(view, replacement)) return;
    if (!replacement.empty()) frame->SetData(replacement);
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      const auto it = by_ssrc_.find(frame->GetSsrc());
      callback = it != by_ssrc_.end() ? it->second : callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }

  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            std::uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    by_ssrc_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    by_ssrc_.erase(ssrc);
  }

 private:
  const std::shared_ptr<EncodedFrameHook> hook_;
  const MediaKind kind_;
  const bool receiving_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<std::uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> by_ssrc_;
};

MediaKind kind_of(cricket::MediaType media_type) {
  return media_type == cricket::MEDIA_TYPE_AUDIO ? MediaKind::audio : MediaKind::video;
}

} // namespace

void RtpSender::set_encoded_frame_hook(std::shared_ptr<EncodedFrameHook> hook) {
  impl_->sender->SetEncoderToPacketizerFrameTransformer(
      rtc::make_ref_counted<KitEncodedFrameHook>(std::move(hook), kind_of(impl_->sender->media_type()), false));
}

void RtpTransceiver::set_receiver_encoded_frame_hook(std::shared_ptr<EncodedFrameHook> hook) {
  const auto receiver = impl_->transceiver->receiver();
  receiver->SetDepacketizerToDecoderFrameTransformer(
      rtc::make_ref_counted<KitEncodedFrameHook>(std::move(hook), kind_of(receiver->media_type()), true));
}

bool RtpTransceiver::request_key_frame() {
  const auto track = impl_->transceiver->receiver()->track();
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return false;
  // The source proxy carries the request to the kit's worker thread.
  auto* video = static_cast<webrtc::VideoTrackInterface*>(track.get());
  const auto source = video->GetSource();
  if (!source) return false;
  source->GenerateKeyFrame();
  return true;
}

} // namespace vorn::media_bindings
