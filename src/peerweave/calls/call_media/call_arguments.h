#pragma once

// The page's structured arguments of the call media commands that the bridge
// binds as given (`iceServers`, `offer`, `answer`, `screen`, `audioSettings`,
// `settings`, `batch`). A refusal is the bridge's argument error naming the
// key and the command; a null optional reads as absent.
//
// Thread-safety: pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include "peerweave/calls/call_media/call_records.h"
#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/signals.h"
#include "voice/voice_records.h"

namespace vorn::peerweave {

inline constexpr std::string_view kCallBegin = "peerweave_call_media_begin";
inline constexpr std::string_view kCallApply = "peerweave_call_media_apply";
inline constexpr std::string_view kCallCandidates = "peerweave_call_media_candidates";
inline constexpr std::string_view kCallRenew = "peerweave_call_media_renew";
inline constexpr std::string_view kCallAudioSettings = "peerweave_call_media_audio_settings";
inline constexpr std::string_view kCallDirectPolicy = "peerweave_call_media_direct_policy";

struct CallBeginArguments {
  std::vector<IceService> ice_servers;
  std::optional<Description> offer;
  std::optional<Screen> screen;
  std::optional<PeerAudioSettings> audio_settings;
};

[[nodiscard]] core::Expected<CallBeginArguments, std::string> read_call_begin_arguments(
    const nlohmann::json& ice_servers, const std::optional<nlohmann::json>& offer,
    const std::optional<nlohmann::json>& screen, const std::optional<nlohmann::json>& audio_settings);

[[nodiscard]] core::Expected<std::vector<IceService>, std::string> read_call_ice_servers(std::string_view command,
                                                                                      const nlohmann::json& value);
[[nodiscard]] core::Expected<Description, std::string> read_call_description(std::string_view command,
                                                                           std::string_view key,
                                                                           const nlohmann::json& value);
[[nodiscard]] core::Expected<std::optional<Description>, std::string> read_optional_call_description(
    std::string_view command, std::string_view key, const std::optional<nlohmann::json>& value);
[[nodiscard]] core::Expected<CandidateBatch, std::string> read_call_batch(const nlohmann::json& value);
[[nodiscard]] core::Expected<PeerAudioSettings, std::string> read_call_audio_settings(const nlohmann::json& value);

} // namespace vorn::peerweave
