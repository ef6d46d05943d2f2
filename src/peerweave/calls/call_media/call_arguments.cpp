#include "peerweave/calls/call_media/call_arguments.h"

#include <utility>

#include "bridge/command_binding.h"

namespace vorn::peerweave {
namespace {

template <typename T>
core::Expected<T, std::string> read_keyed(std::string_view command, std::string_view key, const nlohmann::json& value) {
  auto read = core::json_bind<T>(value);
  if (!read) return core::unexpected(invalid_args_text(key, command, read.error().text()));
  return std::move(read).value();
}

template <typename T>
core::Expected<std::optional<T>, std::string> read_optional(std::string_view command, std::string_view key,
                                                            const std::optional<nlohmann::json>& value) {
  if (!value || value->is_null()) return std::optional<T>();
  auto read = read_keyed<T>(command, key, *value);
  if (!read) return core::unexpected(std::move(read).error());
  return std::optional<T>(std::move(read).value());
}

} // namespace

core::Expected<CallBeginArguments, std::string> read_call_begin_arguments(
    const nlohmann::json& ice_servers, const std::optional<nlohmann::json>& offer,
    const std::optional<nlohmann::json>& screen, const std::optional<nlohmann::json>& audio_settings) {
  CallBeginArguments arguments;
  auto servers = read_call_ice_servers(kCallBegin, ice_servers);
  if (!servers) return core::unexpected(std::move(servers).error());
  arguments.ice_servers = std::move(servers).value();
  auto read_offer = read_optional<Description>(kCallBegin, "offer", offer);
  if (!read_offer) return core::unexpected(std::move(read_offer).error());
  arguments.offer = std::move(read_offer).value();
  auto read_screen = read_optional<Screen>(kCallBegin, "screen", screen);
  if (!read_screen) return core::unexpected(std::move(read_screen).error());
  arguments.screen = std::move(read_screen).value();
  auto read_audio = read_optional<PeerAudioSettings>(kCallBegin, "audioSettings", audio_settings);
  if (!read_audio) return core::unexpected(std::move(read_audio).error());
  arguments.audio_settings = std::move(read_audio).value();
  return arguments;
}

core::Expected<std::vector<IceService>, std::string> read_call_ice_servers(std::string_view command,
                                                                        const nlohmann::json& value) {
  return read_keyed<std::vector<IceService>>(command, "iceServers", value);
}

core::Expected<Description, std::string> read_call_description(std::string_view command, std::string_view key,
                                                             const nlohmann::json& value) {
  return read_keyed<Description>(command, key, value);
}

core::Expected<std::optional<Description>, std::string> read_optional_call_description(
    std::string_view command, std::string_view key, const std::optional<nlohmann::json>& value) {
  return read_optional<Description>(command, key, value);
}

core::Expected<CandidateBatch, std::string> read_call_batch(const nlohmann::json& value) {
  return read_keyed<CandidateBatch>(kCallCandidates, "batch", value);
}

core::Expected<PeerAudioSettings, std::string> read_call_audio_settings(const nlohmann::json& value) {
  return read_keyed<PeerAudioSettings>(kCallAudioSettings, "settings", value);
}

} // namespace vorn::peerweave
