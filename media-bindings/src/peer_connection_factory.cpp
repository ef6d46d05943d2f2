// PeerConnectionFactory in standard mode.

#include "vorn/media_bindings/peer_connection_factory.h"

#include <atomic>
#include <cerrno>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "audio_device.h"
#include "relay_parts.h"
#include "sctp_window.h"
#include "kit.h"
#include "video_encoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "vorn/core/log.h"

namespace vorn::media_bindings {
namespace {

constexpr const char* kLogTarget = "media_bindings::factory";

// Takes every frame as decoded and shows nothing.
class UndecodingVideoDecoder : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings& /*settings*/) override { return true; }
  std::int32_t Decode(const webrtc::EncodedImage& /*input_image*/, bool /*missing_frames*/,
                      std::int64_t /*render_time_ms*/) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* /*callback*/) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  const char* ImplementationName() const override { return "undecoding"; }
};

// The built-in decoders' formats, with undecoding decoders for them.
class UndecodingVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return builtin_->GetSupportedFormats();
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& /*format*/) override {
    return std::make_unique<UndecodingVideoDecoder>();
  }

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> builtin_ = webrtc::CreateBuiltinVideoDecoderFactory();
};

} // namespace

struct PeerConnectionFactory::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<PullClockAudioDevice> audio_device;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> native;
  std::int32_t mode = kStandardIsolation;
  bool decodes_video = true;
  LoopbackIceListenersPtr listeners;
  ConsentFencedIcePolicyPtr policy;
  std::atomic<bool> isolated_connection_made{false};

  void build(FactoryOptions options);
};

PeerConnectionFactory::PeerConnectionFactory(RtcRuntimePtr runtime, FactoryOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->runtime = std::move(runtime);
  impl_->build(options);
}

PeerConnectionFactory::PeerConnectionFactory(RtcRuntimePtr runtime, std::int32_t isolation_mode)
    : impl_(std::make_unique<Impl>()) {
  impl_->runtime = std::move(runtime);
  impl_->mode = isolation_mode;
  if (isolation_mode == kLoopbackOnlyIsolation || isolation_mode == kHybridIsolation) {
    impl_->listeners = std::make_shared<LoopbackIceListeners>();
  }
  if (isolation_mode == kHybridIsolation) {
    impl_->policy = std::make_shared<ConsentFencedIcePolicy>();
  }
  impl_->build({});
}

void PeerConnectionFactory::Impl::build(FactoryOptions options) {
  auto& threads = runtime->threads();
  auto* impl_ = this;
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::PeerConnectionFactory()";

  webrtc::PeerConnectionFactoryDependencies dependencies;
  dependencies.network_thread = threads.network.get();
  dependencies.worker_thread = threads.worker.get();
  dependencies.signaling_thread = threads.signaling.get();
  dependencies.socket_factory =
      options.arrival_times ? threads.sockets.get() : threads.untimed_sockets.get();
  const RelayFactoryParts* relay = options.relay_parts.get();
  dependencies.task_queue_factory = relay && relay->task_queue_factory ? relay->task_queue_factory()
                                                                       : webrtc::CreateDefaultTaskQueueFactory();
  dependencies.call_factory = webrtc::CreateCallFactory();
  dependencies.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
  if (options.sctp_receive_window > 0) {
    dependencies.sctp_factory =
        std::make_unique<WindowedSctpTransportFactory>(threads.network.get(), options.sctp_receive_window);
  }
  rtc::SocketFactory* socket_server = threads.network->socketserver();
  if (mode == kHybridIsolation) {
    dependencies.network_manager = std::make_unique<HybridIceNetworkManager>(policy, socket_server);
    dependencies.packet_socket_factory =
        std::make_unique<HybridIcePacketSocketFactory>(socket_server, listeners, policy);
  } else if (mode == kLoopbackOnlyIsolation) {
    dependencies.network_manager = std::make_unique<LoopbackIceNetworkManager>();
    dependencies.packet_socket_factory = std::make_unique<LoopbackIcePacketSocketFactory>(socket_server, listeners);
  } else if (options.loopback_networks_only) {
    dependencies.network_manager = std::make_unique<LoopbackIceNetworkManager>();
  }

  impl_->audio_device = threads.worker->BlockingCall(
      [] { return rtc::make_ref_counted<PullClockAudioDevice>(); });

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = dependencies.task_queue_factory.get();
  media.adm = impl_->audio_device;
  // The kit's built-in audio factories lack Opus in this build.
  media.audio_encoder_factory = relay && relay->audio_encoder_factory ? relay->audio_encoder_factory()
                                                                       : webrtc::CreateOpusAudioEncoderFactory();
  media.audio_decoder_factory = webrtc::CreateOpusAudioDecoderFactory();
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  media.video_encoder_factory = std::make_unique<VideoEncoderFactory>();
  decodes_video = options.decode_video;
  if (options.decode_video) {
    media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
  } else {
    media.video_decoder_factory = std::make_unique<UndecodingVideoDecoderFactory>();
  }
  dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));

  impl_->native = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
  if (!impl_->native) {
    VORN_ERROR(kLogTarget, "Failed to create PeerConnectionFactory", {"errno", errno});
    return;
  }
  if (mode != kStandardIsolation || options.loopback_networks_only) {
    // No adapter type is ignored: loopback takes part in ICE.
    webrtc::PeerConnectionFactoryInterface::Options kit_options;
    kit_options.disable_encryption = false;
    kit_options.disable_network_monitor = false;
    kit_options.network_ignore_mask = 0;
    kit_options.ssl_max_version = rtc::SSL_PROTOCOL_DTLS_12;
    impl_->native->SetOptions(kit_options);
  } else if (options.network_ignore_mask != kDefaultNetworkIgnoreMask) {
    webrtc::PeerConnectionFactoryInterface::Options kit_options;
    kit_options.network_ignore_mask = options.network_ignore_mask;
    impl_->native->SetOptions(kit_options);
  }
}

std::int32_t PeerConnectionFactory::isolation_mode() const { return impl_->mode; }

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  impl_->native = nullptr;
  impl_->runtime->threads().worker->BlockingCall([this] { impl_->audio_device = nullptr; });
  impl_->policy.reset();
  impl_->listeners.reset();
}

BridgeResult<PeerConnectionPtr> PeerConnectionFactory::CreatePeerConnection(
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer) {
  return CreateIsolatedPeerConnection(configuration, 0, false, std::move(observer));
}

BridgeResult<PeerConnectionPtr> PeerConnectionFactory::CreateIsolatedPeerConnection(
    const RtcConfiguration& configuration, std::uint8_t tcp_candidate_choice, bool ice_renomination,
    std::unique_ptr<PeerConnectionObserver> observer) {
  auto kit = to_kit(configuration);
  if (tcp_candidate_choice == 1) {
    kit.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyEnabled;
  } else if (tcp_candidate_choice == 2) {
    kit.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  }
  if (ice_renomination) {
    kit.enable_ice_renomination = true;
  }
  if (impl_->listeners) {
    const BridgeException refused(RtcErrorType::invalid_parameter,
                                  "Invalid ICE servers or duplicate isolated peer connection");
    if (!impl_->policy && !kit.servers.empty()) {
      return core::unexpected(refused);
    }
    if (impl_->policy && !kit.servers.empty() && !CollectAllowedIceHosts(kit.servers)) {
      return core::unexpected(refused);
    }
    // One peer connection per isolated factory, also when its creation fails.
    if (impl_->isolated_connection_made.exchange(true)) {
      return core::unexpected(refused);
    }
  }
  if (!impl_->native) {
    return core::unexpected(BridgeException(RtcErrorType::internal_error, "failed to initialize pc"));
  }
  IsolationParts isolation{impl_->listeners, impl_->policy, tcp_candidate_choice != 0 || ice_renomination,
                           impl_->decodes_video};
  return make_isolated_peer_connection(impl_->runtime, impl_->native, kit, std::move(observer),
                                       std::move(isolation));
}

MediaTrack PeerConnectionFactory::create_audio_track(const std::string& label,
                                                     const NativeAudioSource& source) {
  return wrap_track(impl_->runtime, impl_->native->CreateAudioTrack(label, kit_audio_source(source)));
}

MediaTrack PeerConnectionFactory::create_video_track(const std::string& label,
                                                     const NativeVideoSource& source) {
  return wrap_track(impl_->runtime, impl_->native->CreateVideoTrack(label, kit_video_source(source)));
}

namespace {

std::vector<CodecCapability> capabilities_of(const webrtc::RtpCapabilities& kit, MediaKind kind) {
  std::vector<CodecCapability> result;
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

cricket::MediaType kit_media_type(MediaKind kind) {
  return kind == MediaKind::audio ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO;
}

} // namespace

std::vector<CodecCapability> PeerConnectionFactory::sender_capabilities(MediaKind kind) const {
  if (!impl_->native) {
    return {};
  }
  return capabilities_of(impl_->native->GetRtpSenderCapabilities(kit_media_type(kind)), kind);
}

std::vector<CodecCapability> PeerConnectionFactory::receiver_capabilities(MediaKind kind) const {
  if (!impl_->native) {
    return {};
  }
  return capabilities_of(impl_->native->GetRtpReceiverCapabilities(kit_media_type(kind)), kind);
}

PeerConnectionFactoryPtr NewStandardFactory(FactoryOptions options) {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), options);
}

PeerConnectionFactoryPtr NewLoopbackFactory() {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), kLoopbackOnlyIsolation);
}

PeerConnectionFactoryPtr NewHybridFactory() {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), kHybridIsolation);
}

} // namespace vorn::media_bindings
