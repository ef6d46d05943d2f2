#pragma once

// The friend relay commands of the web interface, all for the window "main":
//   peerweave_friend_relay_configure (asynchronous) -> {"state": ...}
//   peerweave_friend_relay_open      (synchronous)  -> {"first": {url, token}, "second": {url, token}}
//   peerweave_friend_relay_close     (synchronous)  -> null
//
// Thread-safety: registered on the main thread; configure runs as a task of
// the async runtime, open and close on the invoking thread.

#include <functional>
#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/files.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"

namespace vorn {

namespace peerweave::friend_relay {
class FriendRelay;
} // namespace peerweave::friend_relay

struct PeerweaveFriendRelayCommandDeps {
  core::Runtime* runtime = nullptr;
  std::function<core::DirResult()> app_data_dir;
  // The relay the bodies drive; null uses the process's own, which then
  // learns the runtime, the data directory and the kernel's network, and
  // answers the direct layer's policy changes and resets.
  std::shared_ptr<peerweave::friend_relay::FriendRelay> relay;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_friend_relay_commands(
    CommandBodies& bodies, const PeerweaveFriendRelayCommandDeps& deps);

} // namespace vorn
