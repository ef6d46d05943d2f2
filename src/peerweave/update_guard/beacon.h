#pragma once

// The shared vocabulary of beacons: the guard refusal, the beacon digest, the
// one-generation key activation, the mirror URL rule and the build-time beacon
// root with its two readings.
//
// The beacon root is the JSON text of a `Root` (the first trusted key
// generation), set at build time with -DVORN_BEACON_ROOT='...'; the default is
// the literal null: no root, so beacon states are ignored by the policy and
// mirror evaluation always refuses. A test binary sets its own root by
// defining `beacon_root_text()` itself (the library's definition is weak).
//
// Thread-safety: pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include "peerweave/update_guard/documents.h"

namespace vorn::peerweave {

// The one text every guard refusal reaches the web interface and the updater with.
inline constexpr std::string_view kGuardRefusal = "rejected: update authorization unavailable";

template <typename T>
using GuardResult = core::Expected<T, std::string>;

[[nodiscard]] std::string authorization_unavailable();
[[nodiscard]] inline core::Unexpected<std::string> guard_refusal() { return core::unexpected(authorization_unavailable()); }

// SHA-256 (lower-case hex) of the signing input under the beacon domain;
// none without libsodium, which no document's "authorizes" then matches.
[[nodiscard]] std::optional<std::string> beacon_digest(const nlohmann::json& document);

// The next key state: a keys document signed by the current threshold keys,
// confirmed by an activate document signed by the new ones.
[[nodiscard]] GuardResult<Root> activate_next_keys(const Root& current, const nlohmann::json& keys_document,
                                                   const nlohmann::json& activate_document);

// The maker's own domains, which mirror hosts must avoid (deployment values,
// set with -DVORN_MAKER_DOMAINS="a.example b.example").
[[nodiscard]] std::span<const std::string_view> maker_domains();

// An https URL without credentials or fragment whose host is neither a maker
// domain nor below one.
[[nodiscard]] bool mirror_url_allowed(std::string_view url);
[[nodiscard]] bool mirror_url_allowed(std::string_view url, std::span<const std::string_view> avoided_domains);

// The build-time beacon root's JSON text ("null" unless configured).
[[nodiscard]] std::string_view beacon_root_text();

// Strict: a Root or failure (null fails). Optional: null gives none.
[[nodiscard]] GuardResult<Root> read_beacon_root_strict(std::string_view text);
[[nodiscard]] GuardResult<std::optional<Root>> read_beacon_root_optional(std::string_view text);

} // namespace vorn::peerweave
