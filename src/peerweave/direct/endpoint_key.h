#pragma once

// This account's direct-endpoint signing key, as the direct links and calls
// sign with it: the Ed25519 pair whose seed is the account secret
// "direct-endpoint" (made at first use, replaced when rotated).
//
// Thread-safety: the awaitable runs on the async runtime; the secret work on
// its blocking pool.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/files.h>

#include "peerweave/account/keychain.h"
#include "peerweave/account/secret_commands.h"
#include "peerweave/account/secret_ops.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

// The account secrets kept in the data folder `data_dir` gives (none: "No
// app data folder") or in the keychain.
[[nodiscard]] SecretContext account_secrets(std::function<core::DirResult()> data_dir, KeychainPtr keychain);

[[nodiscard]] boost::asio::awaitable<SignalResult<SigningKey>> endpoint_signing_key(SecretCommandContext context,
                                                                                   std::string account, bool rotate);

} // namespace vorn::peerweave
