#include "peerweave/direct_links/link_arguments.h"

#include <string_view>
#include <utility>

#include "bridge/command_binding.h"

namespace vorn {
namespace {

namespace pw = peerweave;

constexpr std::string_view kBegin = "peerweave_direct_begin";
constexpr std::string_view kApply = "peerweave_direct_apply";
constexpr std::string_view kCandidates = "peerweave_direct_candidates";
constexpr std::string_view kSign = "peerweave_direct_sign";

template <typename T>
core::Expected<T, std::string> read_keyed(std::string_view command, std::string_view key, const nlohmann::json& value) {
  auto read = pw::read_record<T>(value);
  if (!read) return core::unexpected(invalid_args_text(key, command, read.error()));
  return std::move(read).value();
}

} // namespace

core::Expected<BeginArguments, std::string> read_begin_arguments(const nlohmann::json& kind,
                                                                 const nlohmann::json& ice_servers,
                                                                 const std::optional<nlohmann::json>& offer,
                                                                 const std::optional<nlohmann::json>& mirror) {
  BeginArguments arguments;
  const auto route = kind.is_string() ? pw::route_from_name(kind.get_ref<const std::string&>()) : std::nullopt;
  if (!route) {
    return core::unexpected(
        invalid_args_text("kind", kBegin, "expected one of \"direct\", \"lan\", \"friend-relay\""));
  }
  arguments.kind = *route;
  auto servers = read_keyed<std::vector<pw::IceService>>(kBegin, "iceServers", ice_servers);
  if (!servers) return core::unexpected(std::move(servers).error());
  arguments.ice_servers = std::move(servers).value();
  if (offer && !offer->is_null()) {
    auto read = read_keyed<pw::Description>(kBegin, "offer", *offer);
    if (!read) return core::unexpected(std::move(read).error());
    arguments.offer = std::move(read).value();
  }
  if (mirror && !mirror->is_null()) {
    auto read = read_keyed<pw::MirrorScope>(kBegin, "mirror", *mirror);
    if (!read) return core::unexpected(std::move(read).error());
    arguments.mirror = std::move(read).value();
  }
  return arguments;
}

core::Expected<pw::Description, std::string> read_answer_argument(const nlohmann::json& answer) {
  return read_keyed<pw::Description>(kApply, "answer", answer);
}

core::Expected<pw::CandidateBatch, std::string> read_batch_argument(const nlohmann::json& batch) {
  return read_keyed<pw::CandidateBatch>(kCandidates, "batch", batch);
}

core::Expected<void, std::string> check_proof_argument(const nlohmann::json& proof) {
  if (!proof.is_object()) return core::unexpected(invalid_args_text("proof", kSign, "expected an object"));
  return {};
}

} // namespace vorn
