// The bindings' video encoder factory: software formats, the camera-mode
// H.264 encoder, a stand-in hardware factory, and OpenH264 output that
// ffmpeg decodes.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder_factory_template.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp8_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp9_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_open_h264_adapter.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "video_encoder_factory.h"

namespace vorn::media_bindings {
namespace {

using webrtc::SdpVideoFormat;
using webrtc::VideoCodec;
using webrtc::VideoEncoder;

VideoCodec h264_settings(int width, int height, webrtc::VideoCodecMode mode) {
  VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<std::uint16_t>(width);
  codec.height = static_cast<std::uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = 1500;
  codec.minBitrate = 100;
  codec.maxBitrate = 3000;
  codec.qpMax = 56;
  codec.mode = mode;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].maxFramerate = 30;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].maxBitrate = 3000;
  codec.simulcastStream[0].targetBitrate = 1500;
  codec.simulcastStream[0].minBitrate = 100;
  codec.simulcastStream[0].qpMax = 56;
  codec.simulcastStream[0].active = true;
  *codec.H264() = VideoEncoder::GetDefaultH264Settings();
  return codec;
}

const VideoEncoder::Settings kSettings(VideoEncoder::Capabilities(false), 1, 1200);

// A stand-in encoder that records the mode it was initialised in.
class FakeEncoder : public VideoEncoder {
 public:
  FakeEncoder(std::string name, int init_result, webrtc::VideoCodecMode* seen_mode = nullptr)
      : name_(std::move(name)), init_result_(init_result), seen_mode_(seen_mode) {}
  int InitEncode(const VideoCodec* codec, const Settings&) override {
    if (seen_mode_ != nullptr) *seen_mode_ = codec->mode;
    return init_result_;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override { return 0; }
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = name_;
    info.is_hardware_accelerated = true;
    return info;
  }

 private:
  std::string name_;
  int init_result_;
  webrtc::VideoCodecMode* seen_mode_;
};

class FakeHardwareFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit FakeHardwareFactory(int init_result) : init_result_(init_result) {}
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    return {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"},
                                    {"level-asymmetry-allowed", "1"},
                                    {"packetization-mode", "1"}})};
  }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat&) override {
    return std::make_unique<FakeEncoder>("FakeHardware", init_result_);
  }

 private:
  int init_result_;
};

HardwareEncoderProbe fake_hardware(int init_result) {
  return [init_result] {
    std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> list;
    list.push_back(std::make_unique<FakeHardwareFactory>(init_result));
    return list;
  };
}

SdpVideoFormat h264_format(VideoEncoderFactory& factory) {
  for (const auto& format : factory.GetSupportedFormats()) {
    if (format.name == "H264") return format;
  }
  ADD_FAILURE() << "no H264";
  return SdpVideoFormat("H264");
}

std::string implementation_after_init(VideoEncoderFactory& factory, const SdpVideoFormat& format) {
  auto encoder = factory.CreateVideoEncoder(format);
  if (!encoder) return "none";
  const auto codec = h264_settings(640, 360, webrtc::VideoCodecMode::kScreensharing);
  EXPECT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  auto name = encoder->GetEncoderInfo().implementation_name;
  encoder->Release();
  return name;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(VideoEncoderFactory, WithoutHardwareTheFormatsAreTheTemplates) {
  VideoEncoderFactory factory;
  webrtc::VideoEncoderFactoryTemplate<webrtc::LibvpxVp8EncoderTemplateAdapter, webrtc::OpenH264EncoderTemplateAdapter,
                                      webrtc::LibvpxVp9EncoderTemplateAdapter>
      software;
  EXPECT_EQ(factory.GetSupportedFormats(), software.GetSupportedFormats());
  EXPECT_EQ(factory.CreateVideoEncoder(SdpVideoFormat("AV1")), nullptr);
  EXPECT_EQ(factory.CreateVideoEncoder(SdpVideoFormat("H265")), nullptr);
  EXPECT_TRUE(factory.QueryCodecSupport(SdpVideoFormat("VP8"), absl::nullopt).is_supported);
  EXPECT_FALSE(factory.QueryCodecSupport(SdpVideoFormat("AV1"), absl::nullopt).is_supported);
}

TEST(VideoEncoderFactory, SoftwareH264RunsInCameraModeInsideTheSimulcastAdapter) {
  VideoEncoderFactory factory;
  const auto name = implementation_after_init(factory, h264_format(factory));
  EXPECT_TRUE(ends_with(name, " (camera-mode)")) << name;
  const auto vp8 = factory.CreateVideoEncoder(SdpVideoFormat("VP8"));
  ASSERT_NE(vp8, nullptr);
  EXPECT_EQ(dynamic_cast<CameraModeH264Encoder*>(vp8.get()), nullptr);
}

TEST(CameraModeH264Encoder, ScreenSettingsReachTheEncoderAsRealTimeVideo) {
  webrtc::VideoCodecMode seen = webrtc::VideoCodecMode::kScreensharing;
  CameraModeH264Encoder encoder(std::make_unique<FakeEncoder>("OpenH264", WEBRTC_VIDEO_CODEC_ERR_PARAMETER, &seen));
  const auto codec = h264_settings(1280, 720, webrtc::VideoCodecMode::kScreensharing);
  EXPECT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER) << "its result unchanged";
  EXPECT_EQ(seen, webrtc::VideoCodecMode::kRealtimeVideo);
  EXPECT_EQ(codec.mode, webrtc::VideoCodecMode::kScreensharing);
  EXPECT_EQ(encoder.GetEncoderInfo().implementation_name, "OpenH264 (camera-mode)");
  EXPECT_TRUE(encoder.GetEncoderInfo().is_hardware_accelerated);
}

TEST(VideoEncoderFactory, LowerCaseH264IsNotWrappedByTheFallbackFactory) {
  VideoEncoderFactory factory;
  auto format = h264_format(factory);
  format.name = "h264";
  auto encoder = factory.CreateVideoEncoder(format);
  ASSERT_NE(encoder, nullptr) << "names compare without regard to case";
  EXPECT_EQ(dynamic_cast<CameraModeH264Encoder*>(encoder.get()), nullptr);
}

TEST(VideoEncoderFactory, HardwareH264IsPrimaryWithTheCameraModeEncoderBehindIt) {
  VideoEncoderFactory working(fake_hardware(WEBRTC_VIDEO_CODEC_OK));
  const auto formats = working.GetSupportedFormats();
  EXPECT_EQ(formats.back().name, "H264") << "hardware formats follow the software ones";
  const auto hardware_format = FakeHardwareFactory(0).GetSupportedFormats().front();
  EXPECT_EQ(implementation_after_init(working, hardware_format), "FakeHardware");

  VideoEncoderFactory failing(fake_hardware(WEBRTC_VIDEO_CODEC_ERROR));
  const auto name = implementation_after_init(failing, hardware_format);
  EXPECT_TRUE(ends_with(name, " (camera-mode)")) << name;
}

// Encodes frames through the factory's adapter into an Annex B stream.
class StreamCollector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes.insert(bytes.end(), image.data(), image.data() + image.size());
    ++frames;
    return Result(Result::OK);
  }
  std::vector<std::uint8_t> bytes;
  int frames = 0;
};

TEST(VideoEncoderFactory, CameraModeOpenH264OutputDecodesWithFfmpeg) {
  constexpr int kWidth = 320, kHeight = 240, kFrames = 15;
  VideoEncoderFactory factory;
  auto encoder = factory.CreateVideoEncoder(h264_format(factory));
  ASSERT_NE(encoder, nullptr);
  const auto codec = h264_settings(kWidth, kHeight, webrtc::VideoCodecMode::kScreensharing);
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  StreamCollector collector;
  encoder->RegisterEncodeCompleteCallback(&collector);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 1'500'000);
  encoder->SetRates(VideoEncoder::RateControlParameters(allocation, 30.0));
  for (int i = 0; i < kFrames; ++i) {
    auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
    webrtc::I420Buffer::SetBlack(buffer.get());
    // A moving bright square.
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) buffer->MutableDataY()[(y + 20) * buffer->StrideY() + x + i * 8] = 235;
    }
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(static_cast<std::uint32_t>(i * 3000))
                     .set_timestamp_ms(i * 33)
                     .build();
    std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(frame, &types), WEBRTC_VIDEO_CODEC_OK);
  }
  encoder->Release();
  ASSERT_EQ(collector.frames, kFrames);

  const auto dir = std::filesystem::temp_directory_path() / ("vorn-camera-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto stream = dir / "camera.h264";
  std::ofstream(stream, std::ios::binary)
      .write(reinterpret_cast<const char*>(collector.bytes.data()), static_cast<std::streamsize>(collector.bytes.size()));
  const auto count = dir / "count.txt";
  const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames,width,height -of csv=p=0 '" +
                              stream.string() + "' > '" + count.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string line;
  std::getline(std::ifstream(count), line);
  EXPECT_EQ(line, std::to_string(kWidth) + "," + std::to_string(kHeight) + "," + std::to_string(kFrames));
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vorn::media_bindings
