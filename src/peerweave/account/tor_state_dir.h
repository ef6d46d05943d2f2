#pragma once

// Where the Tor layer keeps an account's Tor state (keys, caches, the
// client's data directory): peerweave-tor/<kind>/<account_id>/ under the
// application data directory.
//
// It is deliberately outside the record store's tree (peerweave/...): erasing
// a store must never pull a running Tor client's state from under it, and a
// Tor run must not make an account look as if it had a saved copy of its
// records.
//
// Thread-safety: pure function, callable from any thread.

#include <filesystem>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::string_view kTorStateDirName = "peerweave-tor";

// <data_dir>/peerweave-tor/<kind>/<account_id> after parse_account_scope;
// creates nothing.
[[nodiscard]] core::Expected<std::filesystem::path, std::string> peerweave_tor_state_dir(
    const std::filesystem::path& data_dir, std::string_view kind, std::string_view account_id);

} // namespace vorn
