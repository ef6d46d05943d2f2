#pragma once

// The page's arguments of the direct link commands that the bridge binds as
// given: the route, the ICE servers, the signed signals, the mirror scope and
// the proof. A refusal is the bridge's argument error, naming the key and
// the command; the value rules are the link operations'.
//
// Thread-safety: pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/signals.h"

namespace vorn {

struct BeginArguments {
  peerweave::Route kind = peerweave::Route::direct;
  std::vector<peerweave::IceService> ice_servers;
  std::optional<peerweave::Description> offer;
  std::optional<peerweave::MirrorScope> mirror;
};

// The error is the bridge's argument error, naming the key and the command.
[[nodiscard]] core::Expected<BeginArguments, std::string> read_begin_arguments(
    const nlohmann::json& kind, const nlohmann::json& ice_servers, const std::optional<nlohmann::json>& offer,
    const std::optional<nlohmann::json>& mirror);
[[nodiscard]] core::Expected<peerweave::Description, std::string> read_answer_argument(const nlohmann::json& answer);
[[nodiscard]] core::Expected<peerweave::CandidateBatch, std::string> read_batch_argument(const nlohmann::json& batch);
// `proof` must be a JSON object.
[[nodiscard]] core::Expected<void, std::string> check_proof_argument(const nlohmann::json& proof);

} // namespace vorn
