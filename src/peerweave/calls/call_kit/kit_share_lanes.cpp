// The share lanes of the call kit: a local screen or camera (sendonly, one
// encoding, H.264 first; a screen with its sound when asked) and the peer's
// share (its video received into the lane's frame sampler, its screen sound
// decrypted when the offer has it).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include <vorn/core/log.h>
#include <vorn/core/threads.h>

#include "media/native_camera/camera_state.h"
#include "media/native_video/peer_capture.h"
#include "peerweave/calls/call_kit/kit_lanes.h"

namespace vorn::peerweave::kit_detail {

void prefer_h264(mb::RtpTransceiver& transceiver, const std::vector<mb::CodecCapability>& codecs) {
  auto ordered = prefer_h264_order(codecs);
  if (ordered) (void)transceiver.set_codec_preferences(*ordered);
}

CallResult<std::shared_ptr<mb::FrameCryptor>> attach_cryptor(mb::RtpTransceiver& transceiver,
                                                             const std::shared_ptr<mb::KeyProvider>& provider,
                                                             mb::CryptorDirection direction,
                                                             const std::string& identity, mb::FrameCodec codec) {
  mb::FrameCryptorConfig config;
  config.direction = direction;
  config.participant_identity = identity;
  config.key_index = 0;
  config.enabled = true;
  auto cryptor = mb::FrameCryptor::create(provider, config);
  if (!cryptor) return call_media_unavailable();
  std::shared_ptr<mb::FrameCryptor> shared = std::move(cryptor).value();
  if (direction == mb::CryptorDirection::sender) {
    transceiver.sender().set_frame_cryptor(shared, codec);
  } else {
    transceiver.set_receiver_frame_cryptor(shared, codec);
  }
  return shared;
}

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCameraSilenceSeconds = 3;
inline constexpr std::string_view kCameraStopped = "camera stopped sending pictures";

// The screen-sound lane of a share, under the screen-sound key provider:
// the peer's sound decrypted, or this device's sent encrypted.
struct ScreenSoundLane {
  mb::RtpTransceiver transceiver;
  std::shared_ptr<mb::KeyProvider> provider;
  std::shared_ptr<mb::FrameCryptor> cryptor;
  // Sending only: the track and what feeds it.
  std::optional<mb::MediaTrack> track;
  CallScreenSound sound;
};

constexpr int kScreenSoundBitrate = 128'000;

CallResult<ScreenSoundLane> send_screen_sound(mb::PeerConnection& pc, mb::PeerConnectionFactory& factory,
                                              const CallLaneRequest& request, CallScreenSound sound) {
  auto provider = lane_key_provider(kScreenSoundLaneLabel, request.session_key);
  if (!provider) return core::unexpected(std::move(provider).error());
  auto track = factory.create_audio_track("screen-audio", *sound.source);
  mb::RtpEncoding encoding;
  encoding.active = true;
  encoding.max_bitrate_bps = kScreenSoundBitrate;
  encoding.priority = mb::Priority::medium;
  mb::TransceiverInit init;
  init.direction = mb::TransceiverDirection::send_only;
  init.stream_ids = {"screen"};
  init.encodings = {encoding};
  auto added = pc.add_transceiver(track, init);
  if (!added) return call_media_unavailable();
  auto cryptor = attach_cryptor(*added, *provider, mb::CryptorDirection::sender, request.identity.local_device,
                                mb::FrameCodec::opus);
  if (!cryptor) return core::unexpected(std::move(cryptor).error());
  return ScreenSoundLane{std::move(added).value(), std::move(provider).value(), std::move(cryptor).value(),
                         std::move(track), std::move(sound)};
}

CallResult<ScreenSoundLane> receive_screen_sound(mb::PeerConnection& pc, const CallLaneRequest& request) {
  auto provider = lane_key_provider(kScreenSoundLaneLabel, request.session_key);
  if (!provider) return core::unexpected(std::move(provider).error());
  auto transceiver = find_lane_transceiver(pc, mb::MediaKind::audio);
  if (!transceiver) return core::unexpected(std::move(transceiver).error());
  auto cryptor = attach_cryptor(*transceiver, *provider, mb::CryptorDirection::receiver, request.identity.peer_device,
                                mb::FrameCodec::opus);
  if (!cryptor) return core::unexpected(std::move(cryptor).error());
  return ScreenSoundLane{std::move(transceiver).value(), std::move(provider).value(), std::move(cryptor).value()};
}

// The peer's share: once the call's media starts, a reader thread keeps the
// newest received picture in the sampler.
class KitShareReceiveLane final : public CallLane {
 public:
  KitShareReceiveLane(mb::RtpTransceiver transceiver, std::shared_ptr<mb::KeyProvider> provider,
                      std::shared_ptr<mb::FrameCryptor> cryptor, std::optional<ScreenSoundLane> sound)
      : transceiver_(std::move(transceiver)), provider_(std::move(provider)), cryptor_(std::move(cryptor)),
        sound_(std::move(sound)) {}
  ~KitShareReceiveLane() override {
    stop_->store(true);
    if (reader_.joinable()) reader_.join();
  }

  CallResult<bool> start_media() override {
    if (reader_.joinable()) return true;
    auto stream = std::make_shared<mb::NativeVideoStream>(transceiver_.receiver_track(), 1);
    try {
      reader_ = std::thread([stream, sampler = sampler_, stop = stop_] {
        core::name_current_thread("vorn-call-video");
        while (!stop->load()) {
          auto frame = stream->next_frame(100ms);
          if (frame) sampler->store(std::make_shared<const mb::I420Frame>(std::move(*frame)));
        }
        stream->close();
      });
    } catch (const std::system_error&) {
      return call_media_unavailable();
    }
    return true;
  }
  std::shared_ptr<FrameSampler> frame_sampler() override { return sampler_; }
  std::optional<mb::MediaTrack> screen_sound_track() override {
    if (!sound_) return std::nullopt;
    return sound_->transceiver.receiver_track();
  }

 private:
  mb::RtpTransceiver transceiver_;
  std::shared_ptr<mb::KeyProvider> provider_;
  std::shared_ptr<mb::FrameCryptor> cryptor_;
  std::optional<ScreenSoundLane> sound_;
  std::shared_ptr<FrameSampler> sampler_ = std::make_shared<FrameSampler>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

// What a local share's video lane keeps of its track and sender.
struct VideoSend {
  mb::MediaTrack track;
  mb::RtpTransceiver transceiver;
  std::shared_ptr<mb::KeyProvider> provider;
  std::vector<std::shared_ptr<mb::FrameCryptor>> cryptors;
};

CallResult<void> set_max_bitrate(mb::RtpSender sender, std::uint32_t bps) {
  auto parameters = sender.parameters();
  if (parameters.encodings.empty()) return call_media_unavailable();
  parameters.encodings.front().max_bitrate_bps = static_cast<int>(std::min<std::uint32_t>(bps, 0x7fffffff));
  if (!sender.set_parameters(parameters)) return call_media_unavailable();
  return {};
}

class KitScreenLane final : public CallLane {
 public:
  KitScreenLane(std::unique_ptr<native_video::PeerScreenCapture> capture, VideoSend send,
                std::optional<ScreenSoundLane> sound)
      : send_(std::move(send)), sound_(std::move(sound)), capture_(std::move(capture)) {}

  // The capture runs from the lane's start; the media counts as started once
  // its first picture is there.
  CallResult<bool> start_media() override { return capture_->poll(); }
  CallResult<void> check_media() override {
    auto alive = capture_->poll();
    if (!alive) return core::unexpected(std::move(alive).error());
    return {};
  }
  CallResult<void> apply_share_level(ShareLevel level, const ShareBitrates& bitrates) override {
    capture_->state()->fps_cap.store(static_cast<std::uint64_t>(share_pacing(level, VideoKind::screen)));
    if (sound_ && bitrates.screen_sound) {
      if (auto set = set_max_bitrate(sound_->transceiver.sender(), *bitrates.screen_sound); !set) return set;
    }
    return set_max_bitrate(send_.transceiver.sender(), bitrates.video);
  }

 private:
  VideoSend send_;
  std::optional<ScreenSoundLane> sound_;
  std::unique_ptr<native_video::PeerScreenCapture> capture_;
};

// The camera's frames into the lane's source.
class CallCameraSource final : public native_camera::CameraVideoSource {
 public:
  explicit CallCameraSource(std::shared_ptr<mb::NativeVideoSource> source) : source_(std::move(source)) {}
  void capture(const mb::I420Frame& frame, std::int64_t timestamp_us) override {
    (void)source_->capture_frame(frame, timestamp_us, mb::VideoRotation::r0);
  }

 private:
  std::shared_ptr<mb::NativeVideoSource> source_;
};

class KitCameraLane final : public CallLane {
 public:
  KitCameraLane(const KitCallMediaOptions& options, native_camera::CameraOptions request,
                std::shared_ptr<mb::NativeVideoSource> source, bool private_route, VideoSend send)
      : options_(options), send_(std::move(send)), source_(std::move(source)), request_(std::move(request)),
        feed_(std::make_shared<native_camera::CameraFeed>(options.clock->now())) {
    feed_->limit_to_360p = private_route;
    feed_->fps_cap = private_route ? 5 : 0;
  }
  // The lane is released: a camera still opening is closed by its task, an
  // open one on a "vorn-camera-close" thread.
  ~KitCameraLane() override {
    native_camera::close_camera_state(*ticket_);
    feed_->stopped = true;
    std::optional<std::variant<linux_camera::CameraCapture, std::string>> taken;
    {
      std::lock_guard lock(slot_->lock);
      taken = std::exchange(slot_->result, std::nullopt);
    }
    if (taken && std::holds_alternative<linux_camera::CameraCapture>(*taken)) {
      native_camera::close_camera_capture(std::move(std::get<linux_camera::CameraCapture>(*taken)));
    }
  }

  CallResult<bool> start_media() override {
    if (request_) {
      native_camera::CameraServices services{options_.runtime, options_.clock, options_.cameras};
      auto sink = native_camera::camera_frame_sink(feed_, std::make_shared<CallCameraSource>(source_), options_.clock);
      auto opening = native_camera::call_camera_open_task(services, std::move(*request_), ticket_, slot_,
                                                          std::move(sink));
      request_.reset();
      // Runs detached; its outcome lands in the slot.
      auto task = options_.runtime->spawn(std::move(opening));
    }
    return camera_status();
  }
  CallResult<void> check_media() override {
    auto status = camera_status();
    if (!status) return core::unexpected(std::move(status).error());
    return {};
  }
  CallResult<void> apply_share_level(ShareLevel level, const ShareBitrates& bitrates) override {
    feed_->limit_to_360p = level != ShareLevel::ungoverned;
    feed_->fps_cap = static_cast<std::uint64_t>(share_pacing(level, VideoKind::camera));
    return set_max_bitrate(send_.transceiver.sender(), bitrates.video);
  }

 private:
  // Started once the camera is open and has sent a picture; an error once it
  // failed to open or went quiet for more than 3 whole seconds.
  CallResult<bool> camera_status() {
    std::lock_guard lock(slot_->lock);
    if (!slot_->result) return false;
    if (auto* error = std::get_if<std::string>(&*slot_->result)) return core::unexpected(*error);
    const auto last = feed_->last_picture_ms.load();
    if (last == 0) return false;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - feed_->started_at);
    const auto gap = since.count() > static_cast<std::int64_t>(last) ? since.count() - static_cast<std::int64_t>(last) : 0;
    if (static_cast<std::uint64_t>(gap / 1000) > kCameraSilenceSeconds) {
      return core::unexpected(std::string(kCameraStopped));
    }
    return true;
  }

  const KitCallMediaOptions& options_;
  VideoSend send_;
  std::shared_ptr<mb::NativeVideoSource> source_;
  std::optional<native_camera::CameraOptions> request_;
  native_camera::CameraFeedPtr feed_;
  native_camera::CameraStatePtr ticket_ = std::make_shared<native_camera::CameraState>();
  std::shared_ptr<native_camera::CallCameraSlot> slot_ = std::make_shared<native_camera::CallCameraSlot>();
};

// The sendonly transceiver of a local share, its encoding, codecs and cryptors.
CallResult<VideoSend> add_video_send(mb::PeerConnection& pc, mb::PeerConnectionFactory& factory,
                                     const CallLaneRequest& request, VideoKind kind,
                                     const mb::NativeVideoSource& source, std::uint32_t max_bitrate,
                                     std::optional<double> max_framerate) {
  const std::string label = kind == VideoKind::screen ? "screen" : "camera";
  auto provider = lane_key_provider(kVoiceLaneLabel, request.session_key);
  if (!provider) return core::unexpected(std::move(provider).error());
  auto track = factory.create_video_track(label, source);
  mb::RtpEncoding encoding;
  encoding.active = true;
  encoding.max_bitrate_bps = static_cast<int>(std::min<std::uint32_t>(max_bitrate, 0x7fffffff));
  encoding.max_framerate = max_framerate;
  encoding.priority = mb::Priority::medium;
  mb::TransceiverInit init;
  init.direction = mb::TransceiverDirection::send_only;
  init.stream_ids = {label};
  init.encodings = {encoding};
  auto added = pc.add_transceiver(track, init);
  if (!added) return call_media_unavailable();
  prefer_h264(*added, factory.sender_capabilities(mb::MediaKind::video));
  if (kind == VideoKind::screen) {
    auto parameters = added->sender().parameters();
    parameters.degradation_preference = mb::DegradationPreference::maintain_resolution;
    if (!added->sender().set_parameters(parameters)) return call_media_unavailable();
  }
  VideoSend send{std::move(track), std::move(added).value(), std::move(provider).value(), {}};
  for (auto direction : {mb::CryptorDirection::sender, mb::CryptorDirection::receiver}) {
    const auto& identity =
        direction == mb::CryptorDirection::sender ? request.identity.local_device : request.identity.peer_device;
    auto cryptor = attach_cryptor(send.transceiver, send.provider, direction, identity, mb::FrameCodec::h264);
    if (!cryptor) return core::unexpected(std::move(cryptor).error());
    send.cryptors.push_back(std::move(cryptor).value());
  }
  return send;
}

CallResult<BuiltLane> build_receive_lane(mb::PeerConnection& pc, mb::PeerConnectionFactory& factory,
                                         const CallLaneRequest& request) {
  auto transceiver = find_lane_transceiver(pc, mb::MediaKind::video);
  if (!transceiver) return core::unexpected(std::move(transceiver).error());
  prefer_h264(*transceiver, factory.receiver_capabilities(mb::MediaKind::video));
  auto provider = lane_key_provider(kVoiceLaneLabel, request.session_key);
  if (!provider) return core::unexpected(std::move(provider).error());
  auto cryptor = attach_cryptor(*transceiver, *provider, mb::CryptorDirection::receiver, request.identity.peer_device,
                                mb::FrameCodec::h264);
  if (!cryptor) return core::unexpected(std::move(cryptor).error());
  std::optional<ScreenSoundLane> sound;
  if (request.offer_screen_sound) {
    auto received = receive_screen_sound(pc, request);
    if (!received) return core::unexpected(std::move(received).error());
    sound = std::move(received).value();
  }
  BuiltLane built;
  built.lane = std::make_unique<KitShareReceiveLane>(std::move(transceiver).value(), std::move(provider).value(),
                                                     std::move(cryptor).value(), std::move(sound));
  return built;
}

} // namespace

CallResult<BuiltLane> build_share_lane(const KitCallMediaOptions& options, mb::PeerConnection& pc,
                                       mb::PeerConnectionFactory& factory, const CallLaneRequest& request) {
  if (!request.source) return build_receive_lane(pc, factory, request);
  const auto& source = *request.source;
  BuiltLane built;
  if (*request.share == VideoKind::camera) {
    auto settings = camera_lane_settings(source);
    if (!settings) return core::unexpected(std::move(settings).error());
    if (options.runtime == nullptr) return call_media_unavailable();
    auto video = std::make_shared<mb::NativeVideoSource>(static_cast<int>(settings->width),
                                                         static_cast<int>(settings->height), false);
    const auto max = lane_max_bitrate(VideoKind::camera, settings->bitrate, request.private_route);
    auto send = add_video_send(pc, factory, request, VideoKind::camera, *video, max, static_cast<double>(settings->fps));
    if (!send) return core::unexpected(std::move(send).error());
    native_camera::CameraOptions camera{settings->id, settings->width, settings->height, settings->fps,
                                        settings->bitrate};
    built.lane = std::make_unique<KitCameraLane>(options, std::move(camera), std::move(video), request.private_route,
                                                 std::move(send).value());
    built.configured_max_bitrate = max;
    return built;
  }
  auto settings = screen_lane_settings(source);
  if (!settings) return core::unexpected(std::move(settings).error());
  native_video::ShareOptions share;
  share.id = settings->id;
  share.kind = settings->kind;
  share.width = settings->width;
  share.height = settings->height;
  share.fps = settings->fps;
  share.bitrate = settings->bitrate;
  share.capture_cursor = settings->capture_cursor;
  // The capture keeps the pacing 5 on a private route, none otherwise.
  auto capture = native_video::PeerScreenCapture::prepare(std::move(share), request.private_route, 5, options.capturers);
  if (!capture) return core::unexpected(std::move(capture).error());
  if (auto spawned = (*capture)->spawn(); !spawned) return core::unexpected(std::move(spawned).error());
  const auto max = lane_max_bitrate(VideoKind::screen, settings->bitrate, request.private_route);
  auto send = add_video_send(pc, factory, request, VideoKind::screen, *(*capture)->source(), max, std::nullopt);
  if (!send) return core::unexpected(std::move(send).error());
  // Its m-section follows the video's. A sound that cannot start leaves the
  // share without one: the picture never depends on it.
  std::optional<ScreenSoundLane> sound;
  if (settings->sound) {
    CallResult<CallScreenSound> source = call_media_unavailable();
    if (options.screen_sound) {
      source = options.screen_sound();
    } else if (options.runtime != nullptr) {
      source = desktop_screen_sound(*options.runtime);
    }
    if (source) {
      auto lane = send_screen_sound(pc, factory, request, std::move(source).value());
      if (!lane) return core::unexpected(std::move(lane).error());
      sound = std::move(lane).value();
    } else {
      VORN_WARN("vorn_desktop_lib::peerweave_calls", "call screen share goes without its sound",
                {"reason", source.error()});
    }
  }
  built.screen_sound = sound.has_value();
  built.lane = std::make_unique<KitScreenLane>(std::move(capture).value(), std::move(send).value(), std::move(sound));
  built.configured_max_bitrate = max;
  return built;
}

} // namespace vorn::peerweave::kit_detail
