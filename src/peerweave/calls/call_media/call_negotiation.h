#pragma once

// The negotiating commands of a call media session: begin (checks, route
// material, peer connection, lane, registration, the signed first
// description and the session's tasks), apply of the peer's answer, the
// peer's candidate batches, renewal with an ICE restart under the next
// revision, and a voice session's audio settings.
//
// On a private or hybrid route the call's ICE stays on loopback
// (private_media.h): its descriptions carry no candidate and are signed with
// the device key under the private-call labels, and the peer's one marker is
// admitted by the candidates command; renewals are refused there.
//
// Thread-safety: every body is a coroutine for the async runtime.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/calls/call_media/call_registry.h"
#include "peerweave/direct/policy_records.h"
#include "voice/voice_records.h"

namespace vorn::peerweave {

// The different real candidates a hybrid call's peer may have added: more
// than one gathering of a device gives, far fewer than would let a peer grow
// this side's ICE checks without end.
inline constexpr std::size_t kMaxHybridDirectCandidates = 64;

struct CallBeginRequest {
  std::string window;
  std::string account_id;
  std::string peer_account;
  std::string peer_device;
  std::string call_id;
  bool direct_allowed = false;
  std::optional<bool> private_route;
  std::optional<bool> hybrid_route;
  std::vector<IceService> ice_servers;
  std::string media_key;
  std::optional<Description> offer;
  std::optional<Screen> screen;
  std::optional<PeerAudioSettings> audio_settings;
  std::function<bool(const std::string&)> events;
};

struct CallBegun {
  std::string id;
  Description description;
};

// {"id":…,"description":{sdp, fingerprint, signature}}
[[nodiscard]] nlohmann::ordered_json call_begun_json(const CallBegun& begun);

[[nodiscard]] boost::asio::awaitable<CallResult<CallBegun>> call_media_begin(CallMediaEnv env,
                                                                            CallBeginRequest request);

// The identity descriptions of `revision` are signed over.
[[nodiscard]] CallResult<CallLaneIdentity> ice_restart_binding(const CallMediaSession& session, std::uint32_t revision);

[[nodiscard]] boost::asio::awaitable<CallResult<void>> call_media_apply(CallMediaEnv env, std::string window,
                                                                       std::string account_id, std::string id,
                                                                       std::optional<std::uint32_t> revision,
                                                                       Description answer);

[[nodiscard]] boost::asio::awaitable<CallResult<void>> call_media_candidates(CallMediaEnv env, std::string window,
                                                                            std::string account_id, std::string id,
                                                                            CandidateBatch batch,
                                                                            std::optional<std::string> route_class);

[[nodiscard]] boost::asio::awaitable<CallResult<Description>> call_media_renew(
    CallMediaEnv env, std::string window, std::string account_id, std::string id, std::uint32_t revision,
    std::vector<IceService> ice_servers, std::optional<Description> offer);

[[nodiscard]] CallResult<void> call_media_audio_settings(const CallMediaEnv& env, std::string_view window,
                                                         std::string_view account_id, std::string_view id,
                                                         const PeerAudioSettings& settings);

} // namespace vorn::peerweave
