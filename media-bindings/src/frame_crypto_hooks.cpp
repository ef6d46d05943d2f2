// Our frame cryptors on the kit's frame encryptor and decryptor hooks.
//
// The hooks name the media type but not the codec, and give a sender the SSRC
// but not the RTP timestamp: a video hook is made for one codec, and the
// encryptor counts frames from a random start where LiveKit's clients put
// the timestamp into the IV. The kit calls the hooks on its encoder and
// decoder threads; the cryptor takes one frame at a time.

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "api/crypto/frame_decryptor_interface.h"
#include "api/crypto/frame_encryptor_interface.h"
#include "api/make_ref_counted.h"
#include "kit.h"

#include "vorn/media_bindings/frame_cryptor.h"

namespace vorn::media_bindings {

namespace {

// The kit's encryptor answers 0 for a frame written and anything else to drop it.
constexpr int kKitFrameWritten = 0;
constexpr int kKitFrameDropped = 1;

FrameCodec codec_of(cricket::MediaType media_type, FrameCodec video_codec) {
  return media_type == cricket::MEDIA_TYPE_AUDIO ? FrameCodec::opus : video_codec;
}

// A fresh start for every encryptor, so that a sender made again under the
// same key and SSRC does not repeat its IVs.
std::uint32_t random_start() {
  std::random_device device;
  return device();
}

class KitFrameEncryptor : public webrtc::FrameEncryptorInterface {
 public:
  KitFrameEncryptor(std::shared_ptr<FrameCryptor> cryptor, FrameCodec video_codec)
      : cryptor_(std::move(cryptor)), video_codec_(video_codec), frame_clock_(random_start()) {}

  int Encrypt(cricket::MediaType media_type, std::uint32_t ssrc,
              rtc::ArrayView<const std::uint8_t> /*additional_data*/,
              rtc::ArrayView<const std::uint8_t> frame, rtc::ArrayView<std::uint8_t> encrypted_frame,
              std::size_t* bytes_written) override {
    *bytes_written = 0;
    // Stands in for the RTP timestamp: distinct for every frame of this sender.
    const std::uint32_t clock = frame_clock_.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::uint8_t> out;
    const FrameVerdict verdict = cryptor_->encrypt(
        {codec_of(media_type, video_codec_), ssrc, clock}, {frame.data(), frame.size()}, out);
    if (verdict != FrameVerdict::forward || out.size() > encrypted_frame.size()) {
      return kKitFrameDropped;
    }
    std::copy(out.begin(), out.end(), encrypted_frame.begin());
    *bytes_written = out.size();
    return kKitFrameWritten;
  }

  std::size_t GetMaxCiphertextByteSize(cricket::MediaType /*media_type*/,
                                       std::size_t frame_size) override {
    return FrameCryptor::max_encrypted_size(frame_size);
  }

 private:
  const std::shared_ptr<FrameCryptor> cryptor_;
  const FrameCodec video_codec_;
  std::atomic<std::uint32_t> frame_clock_;
};

class KitFrameDecryptor : public webrtc::FrameDecryptorInterface {
 public:
  KitFrameDecryptor(std::shared_ptr<FrameCryptor> cryptor, FrameCodec video_codec)
      : cryptor_(std::move(cryptor)), video_codec_(video_codec) {}

  Result Decrypt(cricket::MediaType media_type, const std::vector<std::uint32_t>& /*csrcs*/,
                 rtc::ArrayView<const std::uint8_t> /*additional_data*/,
                 rtc::ArrayView<const std::uint8_t> encrypted_frame,
                 rtc::ArrayView<std::uint8_t> frame) override {
    std::vector<std::uint8_t> out;
    const FrameVerdict verdict = cryptor_->decrypt(
        codec_of(media_type, video_codec_), {encrypted_frame.data(), encrypted_frame.size()}, out);
    if (verdict != FrameVerdict::forward || out.size() > frame.size()) {
      return Result(Status::kFailedToDecrypt, 0);
    }
    std::copy(out.begin(), out.end(), frame.begin());
    return Result(Status::kOk, out.size());
  }

  std::size_t GetMaxPlaintextByteSize(cricket::MediaType /*media_type*/,
                                      std::size_t encrypted_frame_size) override {
    return encrypted_frame_size;
  }

 private:
  const std::shared_ptr<FrameCryptor> cryptor_;
  const FrameCodec video_codec_;
};

} // namespace

void reapply_frame_decryptors(webrtc::PeerConnectionInterface& pc) {
  for (const auto& transceiver : pc.GetTransceivers()) {
    const auto receiver = transceiver->receiver();
    if (auto decryptor = receiver->GetFrameDecryptor()) receiver->SetFrameDecryptor(std::move(decryptor));
  }
}

void RtpSender::set_frame_cryptor(std::shared_ptr<FrameCryptor> cryptor, FrameCodec video_codec) {
  impl_->sender->SetFrameEncryptor(
      rtc::make_ref_counted<KitFrameEncryptor>(std::move(cryptor), video_codec));
}

void RtpTransceiver::set_receiver_frame_cryptor(std::shared_ptr<FrameCryptor> cryptor,
                                                FrameCodec video_codec) {
  impl_->transceiver->receiver()->SetFrameDecryptor(
      rtc::make_ref_counted<KitFrameDecryptor>(std::move(cryptor), video_codec));
}

} // namespace vorn::media_bindings
