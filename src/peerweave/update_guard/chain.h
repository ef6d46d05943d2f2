#pragma once

// The beacon chain of a beacon state handed in by the page: the walk from the
// build-time root to the generation in charge, the mirrors that documents of
// that generation vouch for, and the root-generation backing of a dark
// document. Every failure is the guard refusal.
//
// Thread-safety: pure; any thread. The policy calls these under the
// update-guard lock, the beacon fetch without it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peerweave/update_guard/beacon.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxChainLinks = 64;
inline constexpr std::size_t kMaxLatestDocuments = 5;
inline constexpr std::size_t kMaxLocationDocuments = 128;
inline constexpr std::size_t kMaxMirrors = 64;
inline constexpr std::size_t kMaxBeaconStateBytes = 1048576;

struct ChainWalk {
  Root current;
  std::vector<Keys> history;  // the root's key set first, then each activated one
};

[[nodiscard]] GuardResult<ChainWalk> walk_beacon_chain(const nlohmann::json& beacon_state, Root root);

// Mirror URLs (at most 64, each allowed by mirror_url_allowed) that accepted
// documents of the current generation name. Reads the beacon root strictly
// from `root_text` (the build-time root by default).
[[nodiscard]] GuardResult<std::vector<std::string>> evaluate_beacon_chain(const nlohmann::json& beacon_state);
[[nodiscard]] GuardResult<std::vector<std::string>> evaluate_beacon_chain(const nlohmann::json& beacon_state,
                                                                          std::string_view root_text);

[[nodiscard]] bool dark_backed_by_root_link(const nlohmann::json& beacon_state, const nlohmann::json& document,
                                            const Root& root);

} // namespace vorn::peerweave
