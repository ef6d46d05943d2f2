// Caller-given frame hooks on the kit's frame encryptor and decryptor hooks.

#include <algorithm>
#include <vector>

#include "api/crypto/frame_decryptor_interface.h"
#include "api/crypto/frame_encryptor_interface.h"
#include "api/make_ref_counted.h"
#include "kit.h"

namespace vorn::media_bindings {
namespace {

// The kit's encryptor answers 0 for a frame written and anything else to drop it.
constexpr int kKitFrameWritten = 0;
constexpr int kKitFrameDropped = 1;

MediaKind kind_of(cricket::MediaType media_type) {
  return media_type == cricket::MEDIA_TYPE_AUDIO ? MediaKind::audio : MediaKind::video;
}

class KitSenderHook : public webrtc::FrameEncryptorInterface {
 public:
  explicit KitSenderHook(std::shared_ptr<FrameHook> hook) : hook_(std::move(hook)) {}

  int Encrypt(cricket::MediaType media_type, std::uint32_t /*ssrc*/,
              rtc::ArrayView<const std::uint8_t> /*additional_data*/, rtc::ArrayView<const std::uint8_t> frame,
              rtc::ArrayView<std::uint8_t> encrypted_frame, std::size_t* bytes_written) override {
    *bytes_written = 0;
    std::vector<std::uint8_t> out;
    if (!hook_->on_frame(kind_of(media_type), {frame.data(), frame.size()}, out) ||
        out.size() > encrypted_frame.size()) {
      return kKitFrameDropped;
    }
    std::copy(out.begin(), out.end(), encrypted_frame.begin());
    *bytes_written = out.size();
    return kKitFrameWritten;
  }

  std::size_t GetMaxCiphertextByteSize(cricket::MediaType media_type, std::size_t frame_size) override {
    return hook_->max_output_size(kind_of(media_type), frame_size);
  }

 private:
  const std::shared_ptr<FrameHook> hook_;
};

class KitReceiverHook : public webrtc::FrameDecryptorInterface {
 public:
  explicit KitReceiverHook(std::shared_ptr<FrameHook> hook) : hook_(std::move(hook)) {}

  Result Decrypt(cricket::MediaType media_type, const std::vector<std::uint32_t>& /*csrcs*/,
                 rtc::ArrayView<const std::uint8_t> /*additional_data*/,
                 rtc::ArrayView<const std::uint8_t> encrypted_frame, rtc::ArrayView<std::uint8_t> frame) override {
    std::vector<std::uint8_t> out;
    if (!hook_->on_frame(kind_of(media_type), {encrypted_frame.data(), encrypted_frame.size()}, out) ||
        out.size() > frame.size()) {
      return Result(Status::kFailedToDecrypt, 0);
    }
    std::copy(out.begin(), out.end(), frame.begin());
    return Result(Status::kOk, out.size());
  }

  std::size_t GetMaxPlaintextByteSize(cricket::MediaType media_type, std::size_t encrypted_frame_size) override {
    return hook_->max_output_size(kind_of(media_type), encrypted_frame_size);
  }

 private:
  const std::shared_ptr<FrameHook> hook_;
};

} // namespace

void RtpSender::set_frame_hook(std::shared_ptr<FrameHook> hook) {
  impl_->sender->SetFrameEncryptor(rtc::make_ref_counted<KitSenderHook>(std::move(hook)));
}

void RtpTransceiver::set_receiver_frame_hook(std::shared_ptr<FrameHook> hook) {
  impl_->transceiver->receiver()->SetFrameDecryptor(rtc::make_ref_counted<KitReceiverHook>(std::move(hook)));
}

} // namespace vorn::media_bindings
