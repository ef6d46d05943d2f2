// PeerConnectionFactory in standard mode.

#include "vorn/media_bindings/peer_connection_factory.h"

#include <cerrno>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "audio_device.h"
#include "kit.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "vorn/core/log.h"

namespace vorn::media_bindings {
namespace {

constexpr const char* kLogTarget = "media_bindings::factory";

} // namespace

struct PeerConnectionFactory::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<PullClockAudioDevice> audio_device;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> native;
};

PeerConnectionFactory::PeerConnectionFactory(RtcRuntimePtr runtime, FactoryOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->runtime = std::move(runtime);
  auto& threads = impl_->runtime->threads();
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::PeerConnectionFactory()";

  webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = threads.network.get();
  dependencies.worker_thread = threads.worker.get();
  dependencies.signaling_thread = threads.signaling.get();
  dependencies.socket_factory = threads.network->socketserver();
  dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  dependencies.call_factory = webrtc::CreateCallFactory();
  dependencies.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());

  impl_->audio_device = threads.worker->BlockingCall(
      [] { return rtc::make_ref_counted<PullClockAudioDevice>(); });

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = dependencies.task_queue_factory.get();
  media.adm = impl_->audio_device;
  // The kit's built-in audio factories lack Opus in this build.
  media.audio_encoder_factory = webrtc::CreateOpusAudioEncoderFactory();
  media.audio_decoder_factory = webrtc::CreateOpusAudioDecoderFactory();
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  media.video_encoder_factory = webrtc::CreateBuiltinVideoEncoderFactory();
  media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));

  impl_->native = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
  if (!impl_->native) {
    VORN_ERROR(kLogTarget, "Failed to create PeerConnectionFactory", {"errno", errno});
    return;
  }
  if (options.network_ignore_mask != kDefaultNetworkIgnoreMask) {
    webrtc::PeerConnectionFactoryInterface::Options kit_options;
    kit_options.network_ignore_mask = options.network_ignore_mask;
    impl_->native->SetOptions(kit_options);
  }
}

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  impl_->native = nullptr;
  impl_->runtime->threads().worker->BlockingCall([this] { impl_->audio_device = nullptr; });
}

BridgeResult<PeerConnectionPtr> PeerConnectionFactory::CreatePeerConnection(
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer) {
  if (!impl_->native) {
    return core::unexpected(BridgeException(RtcErrorType::internal_error, "failed to initialize pc"));
  }
  return make_peer_connection(impl_->runtime, impl_->native, configuration, std::move(observer));
}

MediaTrack PeerConnectionFactory::create_audio_track(const std::string& label,
                                                     const NativeAudioSource& source) {
  return wrap_track(impl_->runtime, impl_->native->CreateAudioTrack(label, kit_audio_source(source)));
}

MediaTrack PeerConnectionFactory::create_video_track(const std::string& label,
                                                     const NativeVideoSource& source) {
  return wrap_track(impl_->runtime, impl_->native->CreateVideoTrack(label, kit_video_source(source)));
}

std::vector<CodecCapability> PeerConnectionFactory::sender_capabilities(MediaKind kind) const {
  std::vector<CodecCapability> result;
  if (!impl_->native) {
    return result;
  }
  const auto kit = impl_->native->GetRtpSenderCapabilities(
      kind == MediaKind::audio ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO);
  for (const auto& codec : kit.codecs) {
    CodecCapability capability;
    capability.kind = kind;
    capability.name = codec.name;
    capability.clock_rate = codec.clock_rate.value_or(0);
    if (codec.num_channels) {
      capability.channels = *codec.num_channels;
    }
    capability.parameters = codec.parameters;
    result.push_back(std::move(capability));
  }
  return result;
}

PeerConnectionFactoryPtr NewStandardFactory(FactoryOptions options) {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), options);
}

} // namespace vorn::media_bindings
