#include "placeholder_audio_encoder.h"

#include <algorithm>

#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/units/time_delta.h"
#include "api/make_ref_counted.h"

namespace vorn::media_bindings {
namespace {

class PlaceholderOpusEncoder final : public webrtc::AudioEncoder {
 public:
  PlaceholderOpusEncoder(const webrtc::AudioEncoderOpusConfig& config, int payload_type)
      : channels_(config.num_channels),
        frames_per_packet_(static_cast<std::size_t>(std::max(config.frame_size_ms / 10, 1))),
        bitrate_(config.bitrate_bps.value_or(32'000)),
        payload_type_(payload_type) {}

  int SampleRateHz() const override { return 48'000; }
  size_t NumChannels() const override { return channels_; }
  int RtpTimestampRateHz() const override { return 48'000; }
  size_t Num10MsFramesInNextPacket() const override { return frames_per_packet_; }
  size_t Max10MsFramesInAPacket() const override { return frames_per_packet_; }
  int GetTargetBitrate() const override { return bitrate_; }
  void Reset() override { buffered_ = 0; }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
    const auto length = webrtc::TimeDelta::Millis(static_cast<std::int64_t>(frames_per_packet_) * 10);
    return std::pair{length, length};
  }

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t> /*audio*/,
                         rtc::Buffer* encoded) override {
    if (buffered_ == 0) first_timestamp_ = rtp_timestamp;
    EncodedInfo info;
    if (++buffered_ < frames_per_packet_) return info;
    buffered_ = 0;
    // An Opus table-of-contents byte for one 20 ms frame and nothing more:
    // the hook replaces it, or drops the packet when it has nothing to carry.
    const std::uint8_t toc = 0xF8;
    encoded->AppendData(&toc, 1);
    info.encoded_bytes = 1;
    info.encoded_timestamp = first_timestamp_;
    info.payload_type = payload_type_;
    info.encoder_type = webrtc::AudioEncoder::CodecType::kOpus;
    return info;
  }

 private:
  const std::size_t channels_;
  const std::size_t frames_per_packet_;
  const int bitrate_;
  const int payload_type_;
  std::size_t buffered_ = 0;
  std::uint32_t first_timestamp_ = 0;
};

class PlaceholderOpusEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return opus_->GetSupportedEncoders(); }

  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    return opus_->QueryAudioEncoder(format);
  }

  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int payload_type, const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> /*codec_pair_id*/) override {
    const auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
    if (!config) return nullptr;
    return std::make_unique<PlaceholderOpusEncoder>(*config, payload_type);
  }

 private:
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> opus_ = webrtc::CreateOpusAudioEncoderFactory();
};

} // namespace

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreatePlaceholderOpusEncoderFactory() {
  return rtc::make_ref_counted<PlaceholderOpusEncoderFactory>();
}

} // namespace vorn::media_bindings
