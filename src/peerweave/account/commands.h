#pragma once

// The Peerweave account commands: identity keys, the record store and the
// account secrets. Store and secret work runs on the runtime's blocking pool
// and answers when done.

#include <functional>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "peerweave/account/keychain.h"
#include "vorn/core/files.h"

namespace vorn {

struct PeerweaveAccountCommandDeps {
  // The application data directory, asked on every call.
  std::function<core::DirResult()> app_data_dir;
  // Runs the store and secret tasks; must outlive every invoke.
  core::Runtime* runtime = nullptr;
  // Where the account secrets are kept when the session has a keychain.
  KeychainPtr keychain;
  // Ends the Tor layer's runtime of an account before its secrets are
  // cleared; absent: the clearing logs that the Tor layer is not there.
  std::function<void(const std::string& account_id)> stop_account_tor;
  // Removes the direct policy and links of an account before its secrets are
  // cleared; absent: the clearing logs that the direct layer is not there.
  std::function<void(const std::optional<std::string>& account_id)> reset_account_links;
  // Closes every call-media session; absent: logged as not there.
  std::function<void()> close_all_call_media;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_account_commands(
    CommandBodies& bodies, const PeerweaveAccountCommandDeps& deps);

} // namespace vorn
