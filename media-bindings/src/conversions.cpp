// Conversions between the bindings' records and the kit's types, the error
// mapping and SDP parse and print.

#include "api/jsep_session_description.h"
#include "pc/session_description.h"
#include "pc/webrtc_sdp.h"
#include "rtc_base/ssl_fingerprint.h"
#include "kit.h"
#include "vorn/media_bindings/sdp.h"

#include <vorn/core/hex.h>

namespace vorn::media_bindings {

void to_json(nlohmann::json& json, const BridgeException& error) {
  json = nlohmann::json{{"type", static_cast<int>(error.type())}, {"message", error.message()}};
}

BridgeException bridge_exception_from_json(const nlohmann::json& json) {
  return BridgeException(static_cast<RtcErrorType>(json.at("type").get<int>()),
                         json.at("message").get<std::string>());
}

BridgeException to_bridge(const webrtc::RTCError& error) {
  return BridgeException(static_cast<RtcErrorType>(static_cast<int>(error.type())), error.message());
}

webrtc::SdpType to_kit(SdpType type) {
  switch (type) {
    case SdpType::offer: return webrtc::SdpType::kOffer;
    case SdpType::pranswer: return webrtc::SdpType::kPrAnswer;
    case SdpType::answer: return webrtc::SdpType::kAnswer;
    case SdpType::rollback: return webrtc::SdpType::kRollback;
  }
  return webrtc::SdpType::kOffer;
}

SdpType from_kit(webrtc::SdpType type) {
  switch (type) {
    case webrtc::SdpType::kOffer: return SdpType::offer;
    case webrtc::SdpType::kPrAnswer: return SdpType::pranswer;
    case webrtc::SdpType::kAnswer: return SdpType::answer;
    case webrtc::SdpType::kRollback: return SdpType::rollback;
  }
  return SdpType::offer;
}

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::offer: return "offer";
    case SdpType::pranswer: return "pranswer";
    case SdpType::answer: return "answer";
    case SdpType::rollback: return "rollback";
  }
  return "offer";
}

webrtc::PeerConnectionInterface::RTCConfiguration to_kit(const RtcConfiguration& configuration) {
  webrtc::PeerConnectionInterface::RTCConfiguration kit;
  kit.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  for (const auto& server : configuration.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer entry;
    entry.urls = server.urls;
    entry.username = server.username;
    entry.password = server.password;
    kit.servers.push_back(std::move(entry));
  }
  kit.continual_gathering_policy =
      static_cast<webrtc::PeerConnectionInterface::ContinualGatheringPolicy>(
          configuration.continual_gathering_policy);
  kit.type = static_cast<webrtc::PeerConnectionInterface::IceTransportsType>(
      configuration.ice_transport_type);
  return kit;
}

RtcConfiguration from_kit(const webrtc::PeerConnectionInterface::RTCConfiguration& kit) {
  RtcConfiguration configuration;
  for (const auto& server : kit.servers) {
    IceServer entry{server.urls, server.username, server.password};
    if (entry.urls.empty() && !server.uri.empty()) {
      entry.urls.push_back(server.uri);
    }
    configuration.ice_servers.push_back(std::move(entry));
  }
  configuration.continual_gathering_policy = static_cast<std::int32_t>(kit.continual_gathering_policy);
  configuration.ice_transport_type = static_cast<std::int32_t>(kit.type);
  return configuration;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> parse_kit_description(SdpType type, const std::string& sdp,
                                                                           BridgeException* error) {
  webrtc::SdpParseError parse_error;
  auto kit = webrtc::CreateSessionDescription(to_kit(type), sdp, &parse_error);
  if (!kit) {
    *error = BridgeException(RtcErrorType::syntax_error,
                             "Failed to parse SessionDescription. " + parse_error.line + " " +
                                 parse_error.description);
  }
  return kit;
}

BridgeResult<SessionDescription> parse_session_description(SdpType type, const std::string& sdp) {
  BridgeException error(RtcErrorType::none, "");
  auto kit = parse_kit_description(type, sdp, &error);
  if (!kit) {
    return core::unexpected(std::move(error));
  }
  SessionDescription printed{type, {}};
  kit->ToString(&printed.sdp);
  return printed;
}

BridgeResult<std::vector<SdpFingerprint>> parse_session_fingerprints(SdpType type, const std::string& sdp) {
  BridgeException error(RtcErrorType::none, "");
  auto kit = parse_kit_description(type, sdp, &error);
  if (!kit) {
    return core::unexpected(std::move(error));
  }
  std::vector<SdpFingerprint> out;
  if (const auto* description = kit->description()) {
    for (const auto& transport : description->transport_infos()) {
      const auto& fingerprint = transport.description.identity_fingerprint;
      if (!fingerprint) continue;
      out.push_back({fingerprint->algorithm,
                     core::to_lower_hex(std::span(fingerprint->digest.cdata(), fingerprint->digest.size()))});
    }
  }
  return out;
}

BridgeResult<IceCandidate> parse_ice_candidate(const IceCandidate& candidate) {
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> kit(webrtc::CreateIceCandidate(
      candidate.sdp_mid, candidate.sdp_mline_index, candidate.candidate, &parse_error));
  if (!kit) {
    return core::unexpected(BridgeException(
        RtcErrorType::syntax_error,
        "Failed to parse ICE candidate. " + parse_error.line + " " + parse_error.description));
  }
  IceCandidate printed{kit->sdp_mid(), kit->sdp_mline_index(), {}};
  kit->ToString(&printed.candidate);
  return printed;
}

bool kit_accepts_ice_candidate(const IceCandidate& candidate) {
  return kit_accepts_ice_candidates(std::span(&candidate, 1));
}

bool kit_accepts_ice_candidates(std::span<const IceCandidate> candidates) {
  // CreateIceCandidate keeps the mid and index as given and accepts exactly
  // what this parse of the bare "candidate:" text accepts.
  cricket::Candidate scratch;
  webrtc::SdpParseError parse_error;
  for (const auto& candidate : candidates) {
    if (!webrtc::ParseCandidate(candidate.candidate, &scratch, &parse_error, /*is_raw=*/true)) return false;
  }
  return true;
}

MediaTrack wrap_track(const RtcRuntimePtr& runtime,
                      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  auto impl = std::make_shared<MediaTrack::Impl>();
  impl->runtime = runtime;
  impl->track = std::move(track);
  return MediaTrack(std::move(impl));
}

MediaKind MediaTrack::kind() const {
  return impl_->track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind ? MediaKind::video
                                                                               : MediaKind::audio;
}

std::string MediaTrack::id() const { return impl_->track->id(); }
bool MediaTrack::enabled() const { return impl_->track->enabled(); }
void MediaTrack::set_enabled(bool enabled) { impl_->track->set_enabled(enabled); }

} // namespace vorn::media_bindings
