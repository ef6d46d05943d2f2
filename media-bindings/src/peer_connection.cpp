// PeerConnection, its transceivers and senders, over the kit's peer connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "kit.h"
#include "on_demand/h264_decoder_library.h"
#include "on_demand/kit_libraries.h"
#include "pc/media_session.h"
#include "vorn/core/log.h"
#include "vorn/media_bindings/sdp.h"

namespace vorn::media_bindings {
namespace {

template <typename T>
using Sender = core::ReplySender<BridgeResult<T>>;

template <typename T>
[[nodiscard]] Pending<T> completed(BridgeResult<T> result) {
  auto [sender, receiver] = core::make_reply<BridgeResult<T>>();
  sender.send(std::move(result));
  return std::move(receiver);
}

class DescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit DescriptionObserver(Sender<SessionDescription> sender) : sender_(std::move(sender)) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    SessionDescription result{media_bindings::from_kit(owned->GetType()), {}};
    owned->ToString(&result.sdp);
    sender_.send(std::move(result));
  }

  void OnFailure(webrtc::RTCError error) override { sender_.send(core::unexpected(to_bridge(error))); }

 private:
  Sender<SessionDescription> sender_;
};

void apply_candidate(webrtc::PeerConnectionInterface& pc,
                     std::unique_ptr<webrtc::IceCandidateInterface> candidate, Sender<void> sender) {
  auto shared = std::make_shared<Sender<void>>(std::move(sender));
  pc.AddIceCandidate(std::move(candidate), [shared](webrtc::RTCError error) {
    shared->send(error.ok() ? BridgeResult<void>() : BridgeResult<void>(core::unexpected(to_bridge(error))));
  });
}

// Candidates wait here while no remote description is set. Shared with the
// completion of set_remote_description, which may run after the wrapper is gone.
struct CandidateQueue {
  std::mutex mutex;
  webrtc::PeerConnectionInterface* pc = nullptr;  // cleared before the kit object is released
  bool remote_set = false;
  std::deque<std::pair<std::unique_ptr<webrtc::IceCandidateInterface>, Sender<void>>> waiting;


  void remote_description_applied() {
    std::lock_guard lock(mutex);
    if (pc == nullptr || pc->remote_description() == nullptr) {
      return;
    }
    remote_set = true;
    while (!waiting.empty()) {
      auto [candidate, sender] = std::move(waiting.front());
      waiting.pop_front();
      apply_candidate(*pc, std::move(candidate), std::move(sender));
    }
    reapply_frame_decryptors(*pc);
  }

  void local_description_applied() {
    std::lock_guard lock(mutex);
    if (pc != nullptr) reapply_frame_decryptors(*pc);
  }
};

class LocalDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  LocalDescriptionObserver(Sender<void> sender, std::weak_ptr<CandidateQueue> queue)
      : sender_(std::move(sender)), queue_(std::move(queue)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (auto queue = queue_.lock(); queue && error.ok()) queue->local_description_applied();
    sender_.send(error.ok() ? BridgeResult<void>() : BridgeResult<void>(core::unexpected(to_bridge(error))));
  }

 private:
  Sender<void> sender_;
  std::weak_ptr<CandidateQueue> queue_;
};

class RemoteDescriptionObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  RemoteDescriptionObserver(Sender<void> sender, std::weak_ptr<CandidateQueue> queue)
      : sender_(std::move(sender)), queue_(std::move(queue)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      if (auto queue = queue_.lock()) {
        queue->remote_description_applied();
      }
      sender_.send(BridgeResult<void>());
    } else {
      sender_.send(core::unexpected(to_bridge(error)));
    }
  }

 private:
  Sender<void> sender_;
  std::weak_ptr<CandidateQueue> queue_;
};

const char* const kReportedStatsTypes[] = {"outbound-rtp", "remote-inbound-rtp", "inbound-rtp", "transport",
                                          "candidate-pair", "local-candidate", "remote-candidate"};

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(Sender<std::vector<StatsEntry>> sender) : sender_(std::move(sender)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::vector<StatsEntry> entries;
    for (const webrtc::RTCStats& stats : *report) {
      const std::string type = stats.type();
      if (std::find(std::begin(kReportedStatsTypes), std::end(kReportedStatsTypes), type) ==
          std::end(kReportedStatsTypes)) {
        continue;
      }
      StatsEntry entry;
      entry.id = stats.id();
      entry.type = type;
      entry.timestamp_us = static_cast<double>(stats.timestamp_us());
      auto members = nlohmann::json::parse(stats.ToJson(), nullptr, false);
      if (members.is_object()) {
        members.erase("id");
        members.erase("type");
        members.erase("timestamp");
        entry.members = std::move(members);
      }
      entries.push_back(std::move(entry));
    }
    sender_.send(std::move(entries));
  }

 private:
  Sender<std::vector<StatsEntry>> sender_;
};

[[nodiscard]] SignalingState from_kit(webrtc::PeerConnectionInterface::SignalingState state) {
  using S = webrtc::PeerConnectionInterface::SignalingState;
  switch (state) {
    case S::kStable: return SignalingState::stable;
    case S::kHaveLocalOffer: return SignalingState::have_local_offer;
    case S::kHaveLocalPrAnswer: return SignalingState::have_local_pranswer;
    case S::kHaveRemoteOffer: return SignalingState::have_remote_offer;
    case S::kHaveRemotePrAnswer: return SignalingState::have_remote_pranswer;
    case S::kClosed: return SignalingState::closed;
  }
  return SignalingState::closed;
}

[[nodiscard]] IceGatheringState from_kit(webrtc::PeerConnectionInterface::IceGatheringState state) {
  using S = webrtc::PeerConnectionInterface::IceGatheringState;
  switch (state) {
    case S::kIceGatheringNew: return IceGatheringState::new_;
    case S::kIceGatheringGathering: return IceGatheringState::gathering;
    case S::kIceGatheringComplete: return IceGatheringState::complete;
  }
  return IceGatheringState::complete;
}

[[nodiscard]] PeerConnectionState from_kit(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return PeerConnectionState::new_;
    case S::kConnecting: return PeerConnectionState::connecting;
    case S::kConnected: return PeerConnectionState::connected;
    case S::kDisconnected: return PeerConnectionState::disconnected;
    case S::kFailed: return PeerConnectionState::failed;
    case S::kClosed: return PeerConnectionState::closed;
  }
  return PeerConnectionState::closed;
}

[[nodiscard]] webrtc::RtpTransceiverDirection to_kit(TransceiverDirection direction) {
  using D = webrtc::RtpTransceiverDirection;
  switch (direction) {
    case TransceiverDirection::send_recv: return D::kSendRecv;
    case TransceiverDirection::send_only: return D::kSendOnly;
    case TransceiverDirection::recv_only: return D::kRecvOnly;
    case TransceiverDirection::inactive: return D::kInactive;
    case TransceiverDirection::stopped: return D::kStopped;
  }
  return D::kInactive;
}

[[nodiscard]] TransceiverDirection from_kit(webrtc::RtpTransceiverDirection direction) {
  using D = webrtc::RtpTransceiverDirection;
  switch (direction) {
    case D::kSendRecv: return TransceiverDirection::send_recv;
    case D::kSendOnly: return TransceiverDirection::send_only;
    case D::kRecvOnly: return TransceiverDirection::recv_only;
    case D::kInactive: return TransceiverDirection::inactive;
    case D::kStopped: return TransceiverDirection::stopped;
  }
  return TransceiverDirection::inactive;
}

[[nodiscard]] webrtc::Priority to_kit(Priority priority) {
  switch (priority) {
    case Priority::very_low: return webrtc::Priority::kVeryLow;
    case Priority::low: return webrtc::Priority::kLow;
    case Priority::medium: return webrtc::Priority::kMedium;
    case Priority::high: return webrtc::Priority::kHigh;
  }
  return webrtc::Priority::kLow;
}

[[nodiscard]] Priority from_kit(webrtc::Priority priority) {
  switch (priority) {
    case webrtc::Priority::kVeryLow: return Priority::very_low;
    case webrtc::Priority::kLow: return Priority::low;
    case webrtc::Priority::kMedium: return Priority::medium;
    case webrtc::Priority::kHigh: return Priority::high;
  }
  return Priority::low;
}

template <typename T>
[[nodiscard]] absl::optional<T> to_kit(const std::optional<T>& value) {
  return value ? absl::optional<T>(*value) : absl::nullopt;
}

template <typename T>
[[nodiscard]] std::optional<T> from_kit(const absl::optional<T>& value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}

void copy_encoding(const RtpEncoding& from, webrtc::RtpEncodingParameters& to) {
  if (from.rid) {
    to.rid = *from.rid;
  }
  to.active = from.active;
  to.max_bitrate_bps = to_kit(from.max_bitrate_bps);
  to.max_framerate = to_kit(from.max_framerate);
  to.scale_resolution_down_by = to_kit(from.scale_resolution_down_by);
  to.network_priority = to_kit(from.priority);
}

[[nodiscard]] RtpEncoding from_kit(const webrtc::RtpEncodingParameters& kit) {
  RtpEncoding encoding;
  if (!kit.rid.empty()) {
    encoding.rid = kit.rid;
  }
  encoding.active = kit.active;
  encoding.max_bitrate_bps = from_kit(kit.max_bitrate_bps);
  encoding.max_framerate = from_kit(kit.max_framerate);
  encoding.scale_resolution_down_by = from_kit(kit.scale_resolution_down_by);
  encoding.priority = from_kit(kit.network_priority);
  return encoding;
}

[[nodiscard]] webrtc::RtpTransceiverInit to_kit(const TransceiverInit& init) {
  webrtc::RtpTransceiverInit kit;
  kit.direction = to_kit(init.direction);
  kit.stream_ids = init.stream_ids;
  for (const auto& encoding : init.encodings) {
    webrtc::RtpEncodingParameters parameters;
    copy_encoding(encoding, parameters);
    kit.send_encodings.push_back(std::move(parameters));
  }
  return kit;
}

[[nodiscard]] cricket::MediaType to_kit(MediaKind kind) {
  return kind == MediaKind::audio ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO;
}

} // namespace

struct LibraryFailureNote;

namespace {

void tell_library_failures(LibraryFailureNote& note);

// The kit-facing observer: forwards to the caller's observer on the
// signaling thread, wrapping kit objects into handles.
class KitObserver : public webrtc::PeerConnectionObserver {
 public:
  KitObserver(RtcRuntimePtr runtime, std::unique_ptr<media_bindings::PeerConnectionObserver> observer)
      : runtime_(std::move(runtime)), observer_(std::move(observer)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    if (observer_) observer_->on_signaling_change(from_kit(state));
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    auto wrapped = wrap_data_channel(runtime_, std::move(channel));
    if (observer_) observer_->on_data_channel(std::move(wrapped));
  }
  void OnNegotiationNeededEvent(uint32_t /*event_id*/) override {
    if (observer_) observer_->on_negotiation_needed();
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    // A library the kit opened for the transport or a codec by now (SRTP's
    // once the keys are agreed, an encoder's) is told before this state.
    if (library_note_) tell_library_failures(*library_note_);
    if (observer_) observer_->on_connection_change(from_kit(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (observer_) observer_->on_ice_gathering_change(from_kit(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    IceCandidate record{candidate->sdp_mid(), candidate->sdp_mline_index(), {}};
    candidate->ToString(&record.candidate);
    if (observer_) observer_->on_ice_candidate(record);
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    std::vector<std::string> stream_ids = transceiver->receiver()->stream_ids();
    if (observer_) observer_->on_track(wrap_transceiver(runtime_, std::move(transceiver)), std::move(stream_ids));
  }
  void library_failed(const std::string& reason) {
    if (observer_) observer_->on_library_failure(reason);
  }
  void set_library_note(std::shared_ptr<LibraryFailureNote> note) { library_note_ = std::move(note); }

 private:
  RtcRuntimePtr runtime_;
  std::unique_ptr<media_bindings::PeerConnectionObserver> observer_;
  std::shared_ptr<LibraryFailureNote> library_note_;
};

} // namespace

// Tells a connection's observer, once per library, that a library the kit
// opens on first use is missing (the H.264 decoder's, SRTP's, a codec's);
// shared with the task that loads the decoder's library, and cut off from the
// observer when the connection goes. The loader's failures are the process's:
// only those of libraries this connection's descriptions need are told, so a
// share's missing library is no voice call's concern.
struct LibraryFailureNote {
  std::mutex mutex;
  KitObserver* observer = nullptr;
  std::set<std::string> told;
  bool audio = false;           // a description with audio: SRTP and Opus
  bool video = false;           // with video: SRTP and VPX
  bool decoded_h264 = false;    // with video this connection decodes: the H.264 decoder

  // Adds what `description` needs to what this connection needs.
  void needs(const webrtc::SessionDescriptionInterface& description, bool decodes_video) {
    const auto* contents = description.description();
    const bool has_audio = cricket::GetFirstAudioContent(contents) != nullptr;
    const bool has_video = cricket::GetFirstVideoContent(contents) != nullptr;
    std::lock_guard lock(mutex);
    audio = audio || has_audio;
    video = video || has_video;
    decoded_h264 = decoded_h264 || (has_video && decodes_video);
  }

  void tell_new_failures() {
    bool with_audio = false;
    bool with_video = false;
    bool with_h264 = false;
    {
      std::lock_guard lock(mutex);
      with_audio = audio;
      with_video = video;
      with_h264 = decoded_h264;
    }
    std::vector<std::string> failures;
    const auto add = [&](bool needed, std::string reason) {
      if (needed && !reason.empty()) failures.push_back(std::move(reason));
    };
    add(with_audio || with_video, on_demand::srtp_library_failure());
    add(with_audio, on_demand::opus_library_failure());
    add(with_video, on_demand::vpx_library_failure());
    add(with_h264, on_demand::h264_decoder_library_failure());
    if (failures.empty()) return;
    std::lock_guard lock(mutex);
    if (observer == nullptr) return;
    for (const auto& failure : failures)
      if (told.insert(failure).second) observer->library_failed(failure);
  }
};

namespace {
void tell_library_failures(LibraryFailureNote& note) { note.tell_new_failures(); }
} // namespace

struct PeerConnection::Impl {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::unique_ptr<KitObserver> observer;
  std::shared_ptr<LibraryFailureNote> library_failures = std::make_shared<LibraryFailureNote>();
  std::shared_ptr<CandidateQueue> candidates = std::make_shared<CandidateQueue>();
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  // Isolated peer connections only; they outlive the factory with the connection.
  LoopbackIceListenersPtr listeners;
  ConsentFencedIcePolicyPtr policy;
  bool options_flag = false;
  bool decodes_video = true;

  [[nodiscard]] rtc::Thread& network() const { return *runtime->threads().network; }
};

namespace {

// Runs `apply`, which hands `description` to the kit, at once; or, while the
// H.264 decoder's library is not in yet and the description carries video
// this connection decodes, on the kit's signaling thread once the library is
// loaded (h264_decoder_library.h says why it must be in before any frame).
// Later calls on the connection queue behind it on that thread, so their
// order holds; this call returns at once. A description with media opens
// SRTP's library first (kit_libraries.h); whatever the kit's libraries lack
// is told to the observer before the description is applied.
template <class Apply>
void apply_with_decoder_library(PeerConnection::Impl& impl, const webrtc::SessionDescriptionInterface& description,
                                Apply apply) {
  const auto* contents = description.description();
  impl.library_failures->needs(description, impl.decodes_video);
  if (cricket::GetFirstAudioContent(contents) != nullptr || cricket::GetFirstVideoContent(contents) != nullptr)
    on_demand::load_srtp_library();
  if (!impl.decodes_video || cricket::GetFirstVideoContent(contents) == nullptr ||
      on_demand::h264_decoder_library_loaded()) {
    impl.library_failures->tell_new_failures();
    apply();
    return;
  }
  impl.runtime->threads().signaling->PostTask([apply = std::move(apply), note = impl.library_failures]() mutable {
    on_demand::load_h264_decoder_library();
    note->tell_new_failures();
    apply();
  });
}

// The kit ends the process when it cannot make an Opus encoder or decoder:
// without libopus a description with audio is refused with the library's
// reason (told to the observer too) instead of applied.
[[nodiscard]] std::optional<BridgeException> refused_without_opus(PeerConnection::Impl& impl,
                                                                  const webrtc::SessionDescriptionInterface& description) {
  if (cricket::GetFirstAudioContent(description.description()) == nullptr || on_demand::load_opus_library())
    return std::nullopt;
  impl.library_failures->needs(description, impl.decodes_video);
  impl.library_failures->tell_new_failures();
  return BridgeException(RtcErrorType::internal_error, on_demand::opus_library_failure());
}

[[nodiscard]] bool same_ice_servers(const webrtc::PeerConnectionInterface::IceServers& a,
                                    const webrtc::PeerConnectionInterface::IceServers& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.urls != y.urls || x.username != y.username || x.password != y.password || x.hostname != y.hostname ||
        x.uri != y.uri || x.tls_cert_policy != y.tls_cert_policy || x.tls_alpn_protocols != y.tls_alpn_protocols ||
        x.tls_elliptic_curves != y.tls_elliptic_curves) {
      return false;
    }
  }
  return true;
}

} // namespace

ConsentFencedIcePolicyPtr isolation_policy(const PeerConnection& pc) { return pc.impl().policy; }

webrtc::PeerConnectionInterface::RTCConfiguration kit_configuration(const PeerConnection& pc) {
  return pc.impl().pc->GetConfiguration();
}

BridgeResult<PeerConnectionPtr> make_isolated_peer_connection(
    RtcRuntimePtr runtime, rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
    std::unique_ptr<PeerConnectionObserver> observer, IsolationParts isolation) {
  auto impl = std::make_unique<PeerConnection::Impl>();
  impl->runtime = runtime;
  impl->factory = factory;
  impl->listeners = std::move(isolation.listeners);
  impl->policy = std::move(isolation.policy);
  impl->options_flag = isolation.options_flag;
  impl->decodes_video = isolation.decodes_video;
  impl->observer = std::make_unique<KitObserver>(runtime, std::move(observer));
  impl->library_failures->observer = impl->observer.get();
  impl->observer->set_library_note(impl->library_failures);
  webrtc::PeerConnectionDependencies dependencies(impl->observer.get());
  const BridgeException init_failed(RtcErrorType::internal_error, "failed to initialize pc");
  if (impl->policy) {
    auto hosts = CollectAllowedIceHosts(configuration.servers);
    if (!hosts) {
      return core::unexpected(init_failed);
    }
    impl->network().BlockingCall([&] { impl->policy->SetAllowedIceHosts(std::move(*hosts)); });
    dependencies.async_resolver_factory =
        std::make_unique<KitDnsResolverFactory>(std::make_unique<FencedIceDnsFactory>(impl->policy));
  } else if (impl->listeners) {
    dependencies.async_resolver_factory =
        std::make_unique<KitDnsResolverFactory>(std::make_unique<LoopbackIceDnsFactory>());
  }
  auto created = factory->CreatePeerConnectionOrError(configuration, std::move(dependencies));
  if (!created.ok()) {
    VORN_ERROR("media_bindings::peer_connection",
               "Failed to create peer connection: " + std::string(created.error().message()));
    return core::unexpected(init_failed);
  }
  impl->pc = created.MoveValue();
  impl->candidates->pc = impl->pc.get();
  return std::make_shared<PeerConnection>(std::move(impl));
}

BridgeResult<PeerConnectionPtr> make_peer_connection(
    RtcRuntimePtr runtime, rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer) {
  return make_isolated_peer_connection(std::move(runtime), std::move(factory), to_kit(configuration),
                                       std::move(observer), {});
}

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  {
    std::lock_guard lock(impl_->candidates->mutex);
    impl_->candidates->pc = nullptr;
    for (auto& [candidate, sender] : impl_->candidates->waiting) {
      sender.send(core::unexpected(
          BridgeException(RtcErrorType::invalid_state, "The peer connection is closed")));
    }
    impl_->candidates->waiting.clear();
  }
  Close();
  // The kit object before its observer, factory and threads.
  impl_->pc = nullptr;
  {
    std::lock_guard lock(impl_->library_failures->mutex);
    impl_->library_failures->observer = nullptr;
  }
  impl_->observer.reset();
  impl_->factory = nullptr;
}

Pending<SessionDescription> PeerConnection::create_offer(OfferOptions options) {
  auto [sender, receiver] = core::make_reply<BridgeResult<SessionDescription>>();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions kit_options;
  kit_options.ice_restart = options.ice_restart;
  impl_->pc->CreateOffer(rtc::make_ref_counted<DescriptionObserver>(std::move(sender)).get(), kit_options);
  return std::move(receiver);
}

Pending<SessionDescription> PeerConnection::create_answer() {
  auto [sender, receiver] = core::make_reply<BridgeResult<SessionDescription>>();
  impl_->pc->CreateAnswer(rtc::make_ref_counted<DescriptionObserver>(std::move(sender)).get(),
                          webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  return std::move(receiver);
}

Pending<void> PeerConnection::set_local_description(const SessionDescription& description) {
  BridgeException error(RtcErrorType::none, "");
  auto kit = parse_kit_description(description.type, description.sdp, &error);
  if (!kit) {
    return completed<void>(core::unexpected(std::move(error)));
  }
  if (auto refused = refused_without_opus(*impl_, *kit)) return completed<void>(core::unexpected(std::move(*refused)));
  auto [sender, receiver] = core::make_reply<BridgeResult<void>>();
  const auto& parsed = *kit;
  apply_with_decoder_library(
      *impl_, parsed,
      [pc = impl_->pc, kit = std::move(kit),
       observer = rtc::make_ref_counted<LocalDescriptionObserver>(std::move(sender), impl_->candidates)]() mutable {
        pc->SetLocalDescription(std::move(kit), std::move(observer));
      });
  return std::move(receiver);
}

Pending<void> PeerConnection::set_remote_description(const SessionDescription& description) {
  BridgeException error(RtcErrorType::none, "");
  auto kit = parse_kit_description(description.type, description.sdp, &error);
  if (!kit) {
    return completed<void>(core::unexpected(std::move(error)));
  }
  if (auto refused = refused_without_opus(*impl_, *kit)) return completed<void>(core::unexpected(std::move(*refused)));
  auto [sender, receiver] = core::make_reply<BridgeResult<void>>();
  const auto& parsed = *kit;
  apply_with_decoder_library(
      *impl_, parsed,
      [pc = impl_->pc, kit = std::move(kit),
       observer = rtc::make_ref_counted<RemoteDescriptionObserver>(std::move(sender), impl_->candidates)]() mutable {
        pc->SetRemoteDescription(std::move(kit), std::move(observer));
      });
  return std::move(receiver);
}

Pending<void> PeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> kit(webrtc::CreateIceCandidate(
      candidate.sdp_mid, candidate.sdp_mline_index, candidate.candidate, &parse_error));
  if (!kit) {
    return completed<void>(core::unexpected(BridgeException(
        RtcErrorType::syntax_error,
        "Failed to parse ICE candidate. " + parse_error.line + " " + parse_error.description)));
  }
  auto [sender, receiver] = core::make_reply<BridgeResult<void>>();
  auto& queue = *impl_->candidates;
  {
    std::lock_guard lock(queue.mutex);
    if (!queue.remote_set) {
      queue.waiting.emplace_back(std::move(kit), std::move(sender));
      return std::move(receiver);
    }
  }
  // Applied outside the lock: the kit call blocks on the signaling thread,
  // which takes the lock when a remote description lands.
  apply_candidate(*impl_->pc, std::move(kit), std::move(sender));
  return std::move(receiver);
}

namespace {

[[nodiscard]] std::optional<SessionDescription> print(const webrtc::SessionDescriptionInterface* kit) {
  if (kit == nullptr) {
    return std::nullopt;
  }
  SessionDescription description{media_bindings::from_kit(kit->GetType()), {}};
  kit->ToString(&description.sdp);
  return description;
}

} // namespace

std::optional<SessionDescription> PeerConnection::local_description() const {
  return impl_->runtime->threads().signaling->BlockingCall(
      [&] { return print(impl_->pc->local_description()); });
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  return impl_->runtime->threads().signaling->BlockingCall(
      [&] { return print(impl_->pc->remote_description()); });
}

RtcConfiguration PeerConnection::configuration() const { return from_kit(impl_->pc->GetConfiguration()); }

BridgeResult<void> PeerConnection::set_configuration(const RtcConfiguration& configuration) {
  if (impl_->listeners) {
    return ChangeConfiguration(configuration);
  }
  auto kit = impl_->pc->GetConfiguration();
  const auto wanted = to_kit(configuration);
  kit.servers = wanted.servers;
  kit.continual_gathering_policy = wanted.continual_gathering_policy;
  kit.type = wanted.type;
  auto error = impl_->pc->SetConfiguration(kit);
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  return {};
}

BridgeResult<RtpTransceiver> PeerConnection::add_transceiver(MediaKind kind, const TransceiverInit& init) {
  auto result = impl_->pc->AddTransceiver(to_kit(kind), to_kit(init));
  if (!result.ok()) {
    return core::unexpected(to_bridge(result.error()));
  }
  return wrap_transceiver(impl_->runtime, result.MoveValue());
}

BridgeResult<RtpTransceiver> PeerConnection::add_transceiver(const MediaTrack& track,
                                                             const TransceiverInit& init) {
  auto result = impl_->pc->AddTransceiver(track.impl().track, to_kit(init));
  if (!result.ok()) {
    return core::unexpected(to_bridge(result.error()));
  }
  return wrap_transceiver(impl_->runtime, result.MoveValue());
}

std::vector<RtpTransceiver> PeerConnection::transceivers() const {
  std::vector<RtpTransceiver> result;
  for (auto& transceiver : impl_->pc->GetTransceivers()) {
    result.push_back(wrap_transceiver(impl_->runtime, transceiver));
  }
  return result;
}

BridgeResult<DataChannelPtr> PeerConnection::create_data_channel(const std::string& label,
                                                                 const DataChannelInit& init) {
  webrtc::DataChannelInit kit;
  kit.ordered = init.ordered;
  kit.protocol = init.protocol;
  if (init.negotiated_id) {
    kit.negotiated = true;
    kit.id = *init.negotiated_id;
  }
  auto result = impl_->pc->CreateDataChannelOrError(label, &kit);
  if (!result.ok()) {
    return core::unexpected(to_bridge(result.error()));
  }
  return wrap_data_channel(impl_->runtime, result.MoveValue());
}

Pending<std::vector<StatsEntry>> PeerConnection::stats() {
  auto [sender, receiver] = core::make_reply<BridgeResult<std::vector<StatsEntry>>>();
  impl_->pc->GetStats(rtc::make_ref_counted<StatsCallback>(std::move(sender)).get());
  return std::move(receiver);
}

SignalingState PeerConnection::signaling_state() const { return from_kit(impl_->pc->signaling_state()); }
IceGatheringState PeerConnection::ice_gathering_state() const {
  return from_kit(impl_->pc->ice_gathering_state());
}
PeerConnectionState PeerConnection::connection_state() const {
  return from_kit(impl_->pc->peer_connection_state());
}

BridgeResult<void> PeerConnection::ChangeConfiguration(const RtcConfiguration& configuration) {
  auto kit = to_kit(configuration);
  std::optional<std::set<rtc::SocketAddress>> hosts;
  if (impl_->listeners && !impl_->policy && !kit.servers.empty()) {
    return core::unexpected(
        BridgeException(RtcErrorType::invalid_parameter, "Invalid ICE servers for the isolated peer connection"));
  }
  if (impl_->policy) {
    hosts = CollectAllowedIceHosts(kit.servers);
    if (!hosts) {
      return core::unexpected(
          BridgeException(RtcErrorType::invalid_parameter, "Invalid ICE servers for the isolated peer connection"));
    }
  }
  if (impl_->options_flag || impl_->policy) {
    const auto current = impl_->pc->GetConfiguration();
    if (impl_->options_flag) {
      kit.tcp_candidate_policy = current.tcp_candidate_policy;
      kit.enable_ice_renomination = current.enable_ice_renomination;
    }
    if (impl_->policy && !same_ice_servers(current.servers, kit.servers)) {
      impl_->network().BlockingCall([&] { impl_->policy->RevokeIceConsent(); });
    }
  }
  auto error = impl_->pc->SetConfiguration(kit);
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  if (impl_->policy) {
    impl_->network().BlockingCall([&] { impl_->policy->SetAllowedIceHosts(std::move(*hosts)); });
  }
  return {};
}

bool PeerConnection::SetIceConsent(bool consent) {
  if (!impl_->policy) {
    return false;
  }
  return impl_->network().BlockingCall([&] {
    if (impl_->listeners->closed) {
      return false;
    }
    impl_->policy->SetConsent(consent);
    return true;
  });
}

bool PeerConnection::DialLoopbackIceListener(std::uint16_t port, const std::function<void(std::uint16_t)>& callback) {
  if (!impl_->listeners || port <= 9) {
    return false;
  }
  return impl_->network().BlockingCall([&] {
    if (!LoopbackIceListenerAvailable(*impl_->listeners, port)) {
      return false;
    }
    callback(port);
    return true;
  });
}

void PeerConnection::Close() {
  if (impl_->listeners) {
    impl_->network().BlockingCall([&] {
      impl_->listeners->closed = true;
      if (impl_->policy && impl_->policy->consent()) {
        impl_->policy->RevokeIceConsent();
      }
    });
  }
  impl_->pc->Close();
}

// ---------------------------------------------------------------------------

RtpTransceiver wrap_transceiver(const RtcRuntimePtr& runtime,
                                rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  auto impl = std::make_shared<RtpTransceiver::Impl>();
  impl->runtime = runtime;
  impl->transceiver = std::move(transceiver);
  return RtpTransceiver(std::move(impl));
}

MediaKind RtpTransceiver::kind() const {
  return impl_->transceiver->media_type() == cricket::MEDIA_TYPE_AUDIO ? MediaKind::audio : MediaKind::video;
}

std::optional<std::string> RtpTransceiver::mid() const { return from_kit(impl_->transceiver->mid()); }

TransceiverDirection RtpTransceiver::direction() const { return from_kit(impl_->transceiver->direction()); }

std::optional<TransceiverDirection> RtpTransceiver::current_direction() const {
  auto current = impl_->transceiver->current_direction();
  return current ? std::optional<TransceiverDirection>(from_kit(*current)) : std::nullopt;
}

BridgeResult<void> RtpTransceiver::set_direction(TransceiverDirection direction) {
  auto error = impl_->transceiver->SetDirectionWithError(to_kit(direction));
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  return {};
}

BridgeResult<void> RtpTransceiver::set_codec_preferences(const std::vector<CodecCapability>& codecs) {
  std::vector<webrtc::RtpCodecCapability> kit;
  for (const auto& codec : codecs) {
    webrtc::RtpCodecCapability capability;
    capability.kind = to_kit(codec.kind);
    capability.name = codec.name;
    capability.clock_rate = codec.clock_rate;
    capability.num_channels = to_kit(codec.channels);
    capability.parameters = codec.parameters;
    kit.push_back(std::move(capability));
  }
  auto error = impl_->transceiver->SetCodecPreferences(kit);
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  return {};
}

RtpSender RtpTransceiver::sender() const {
  auto impl = std::make_shared<RtpSender::Impl>();
  impl->runtime = impl_->runtime;
  impl->sender = impl_->transceiver->sender();
  return RtpSender(std::move(impl));
}

MediaTrack RtpTransceiver::receiver_track() const {
  return wrap_track(impl_->runtime, impl_->transceiver->receiver()->track());
}

BridgeResult<void> RtpTransceiver::stop() {
  auto error = impl_->transceiver->StopStandard();
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  return {};
}

static_assert(static_cast<int>(webrtc::DegradationPreference::DISABLED) ==
              static_cast<int>(DegradationPreference::disabled));
static_assert(static_cast<int>(webrtc::DegradationPreference::MAINTAIN_FRAMERATE) ==
              static_cast<int>(DegradationPreference::maintain_framerate));
static_assert(static_cast<int>(webrtc::DegradationPreference::MAINTAIN_RESOLUTION) ==
              static_cast<int>(DegradationPreference::maintain_resolution));
static_assert(static_cast<int>(webrtc::DegradationPreference::BALANCED) ==
              static_cast<int>(DegradationPreference::balanced));

RtpParameters RtpSender::parameters() const {
  RtpParameters parameters;
  const auto kit = impl_->sender->GetParameters();
  for (const auto& encoding : kit.encodings) {
    parameters.encodings.push_back(from_kit(encoding));
  }
  if (kit.degradation_preference) {
    parameters.degradation_preference = static_cast<DegradationPreference>(*kit.degradation_preference);
  }
  return parameters;
}

BridgeResult<void> RtpSender::set_parameters(const RtpParameters& parameters) {
  auto kit = impl_->sender->GetParameters();
  if (kit.encodings.size() != parameters.encodings.size()) {
    return core::unexpected(BridgeException(RtcErrorType::invalid_modification,
                                            "The number of encodings cannot change"));
  }
  for (std::size_t i = 0; i < kit.encodings.size(); ++i) {
    const auto rid = kit.encodings[i].rid;
    copy_encoding(parameters.encodings[i], kit.encodings[i]);
    kit.encodings[i].rid = rid;
  }
  kit.degradation_preference.reset();
  if (parameters.degradation_preference) {
    kit.degradation_preference = static_cast<webrtc::DegradationPreference>(*parameters.degradation_preference);
  }
  auto error = impl_->sender->SetParameters(kit);
  if (!error.ok()) {
    return core::unexpected(to_bridge(error));
  }
  return {};
}

std::optional<MediaTrack> RtpSender::track() const {
  auto track = impl_->sender->track();
  if (!track) {
    return std::nullopt;
  }
  return wrap_track(impl_->runtime, std::move(track));
}

bool RtpSender::set_track(const std::optional<MediaTrack>& track) {
  return impl_->sender->SetTrack(track ? track->impl().track.get() : nullptr);
}

namespace {

// The dial runs on the kit's network thread, which it blocks meanwhile.
constexpr int kDialConnectTimeoutMs = 250;

// Connects to 127.0.0.1:port within the dial's time-out: the stream, or the errno of the failure.
[[nodiscard]] core::Expected<core::UniqueFd, int> connect_loopback(std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return core::unexpected(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      return core::unexpected(errno);
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, kDialConnectTimeoutMs);
    if (ready == 0) {
      return core::unexpected(ETIMEDOUT);
    }
    if (ready < 0) {
      return core::unexpected(errno);
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      return core::unexpected(error);
    }
  }
  // The caller reads and writes the stream blocking.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

} // namespace

core::Expected<core::UniqueFd, std::string> dial_loopback_ice_listener(PeerConnection& pc, std::uint16_t port) {
  struct Cell {
    std::mutex mutex;
    std::optional<core::Expected<core::UniqueFd, int>> outcome;
  };
  auto cell = std::make_shared<Cell>();
  const bool found = pc.DialLoopbackIceListener(port, [cell](std::uint16_t dialled) {
    auto outcome = connect_loopback(dialled);
    std::lock_guard lock(cell->mutex);
    cell->outcome = std::move(outcome);
  });
  if (!found) {
    return core::unexpected(std::string("ICE listener is unavailable"));
  }
  std::lock_guard lock(cell->mutex);
  if (!cell->outcome) {
    return core::unexpected(std::string("ICE listener dial did not complete"));
  }
  if (!*cell->outcome) {
    return core::unexpected(std::string(std::strerror(cell->outcome->error())));
  }
  return std::move(**cell->outcome);
}

std::vector<std::string> missing_kit_libraries() { return on_demand::kit_library_failures(); }

} // namespace vorn::media_bindings
