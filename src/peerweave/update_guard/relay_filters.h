#pragma once

// The subscription filters that relay sockets may send when they read signed
// records: one fixed allowlist of filter shapes per relay kind. A room
// (lifeline) socket asks beacon_author_filter_allowed, a card socket
// beacon_query_filter_allowed; a filter that fits no shape is never sent.
//
// Members are tested by name; a value of an unexpected JSON type simply does
// not fit. Both checks are pure and answer yes or no; any thread.

#include <nlohmann/json.hpp>

namespace vorn::peerweave {

// True when `filter` is one of the room shapes: the gift-wrap inbox (kind
// 1059 by "#p"), room messages (kind 9339 by "#t" or "#m") and room records
// (kind 30078 by "#d" with one "#t", or with one author).
[[nodiscard]] bool beacon_author_filter_allowed(const nlohmann::json& filter);

// True when `filter` is one of the card shapes: the beacon read by its
// d-tag, the list read by "#l" or "#s", or the author read by "#d" or "#t".
[[nodiscard]] bool beacon_query_filter_allowed(const nlohmann::json& filter);

} // namespace vorn::peerweave
