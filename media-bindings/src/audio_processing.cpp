#include "vorn/media_bindings/audio_processing.h"

#include <array>
#include <string>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vorn::media_bindings {

struct AudioProcessor::Impl {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  std::array<std::int16_t, kReverseBlockSamples> reverse_out{};
};

namespace {

std::string kit_error(int code) { return "audio processing error " + std::to_string(code); }

} // namespace

core::Expected<std::unique_ptr<AudioProcessor>, std::string> AudioProcessor::create(
    AudioProcessingSwitches switches) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = switches.echo_canceller;
  config.echo_canceller.mobile_mode = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = switches.gain_controller;
  config.gain_controller2.adaptive_digital.enabled = switches.gain_controller;
  config.high_pass_filter.enabled = switches.high_pass_filter;
  config.noise_suppression.enabled = switches.noise_suppressor;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  auto impl = std::make_unique<Impl>();
  impl->apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  if (!impl->apm) return core::unexpected(std::string("audio processing module unavailable"));
  return std::unique_ptr<AudioProcessor>(new AudioProcessor(std::move(impl)));
}

AudioProcessor::AudioProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioProcessor::~AudioProcessor() = default;

core::Expected<void, std::string> AudioProcessor::set_stream_delay_ms(int delay_ms) {
  const int status = impl_->apm->set_stream_delay_ms(delay_ms);
  if (status != webrtc::AudioProcessing::kNoError) return core::unexpected(std::string("Failed to set stream delay"));
  return {};
}

core::Expected<void, std::string> AudioProcessor::process_capture(std::span<std::int16_t> frame) {
  if (frame.size() != kCaptureFrameSamples) return core::unexpected(std::string("capture frame is not 10 ms"));
  const webrtc::StreamConfig stream(kProcessingRate, 1);
  const int status = impl_->apm->ProcessStream(frame.data(), stream, stream, frame.data());
  if (status != webrtc::AudioProcessing::kNoError) return core::unexpected(kit_error(status));
  return {};
}

core::Expected<void, std::string> AudioProcessor::process_reverse(std::span<const std::int16_t> block) {
  if (block.size() != kReverseBlockSamples) return core::unexpected(std::string("reverse block is not 10 ms"));
  const webrtc::StreamConfig stream(kProcessingRate, 2);
  const int status = impl_->apm->ProcessReverseStream(block.data(), stream, stream, impl_->reverse_out.data());
  if (status != webrtc::AudioProcessing::kNoError) return core::unexpected(kit_error(status));
  return {};
}

} // namespace vorn::media_bindings
