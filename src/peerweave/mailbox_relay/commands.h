#pragma once

// The mailbox relay socket commands of the web interface, window `main` only:
//   peerweave_mailbox_relay_open  (asynchronous) -> null once registered
//   peerweave_mailbox_relay_send  (asynchronous) -> null once queued (waits
//                                  up to 10 s for room)
//   peerweave_mailbox_relay_close -> null
//
// Thread-safety: registered on the main thread; bodies on any thread, the
// send's wait on the async runtime.

#include <string>

#include "bridge/command_bodies.h"
#include "peerweave/card_relay/card_relay.h"
#include "vorn/core/expected.h"

namespace vorn {

struct PeerweaveMailboxRelayCommandDeps {
  peerweave::RelaySocketDeps relays;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_mailbox_relay_commands(
    CommandBodies& bodies, const PeerweaveMailboxRelayCommandDeps& deps);

} // namespace vorn
