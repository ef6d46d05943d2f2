#pragma once

// The card relay socket commands of the web interface, window `main` only:
//   peerweave_card_relay_open  (asynchronous) -> null once registered
//   peerweave_card_relay_send  -> null once queued
//   peerweave_card_relay_close -> null
//
// Thread-safety: registered on the main thread; bodies on any thread.

#include <string>

#include "bridge/command_bodies.h"
#include "peerweave/card_relay/card_relay.h"
#include "vorn/core/expected.h"

namespace vorn {

struct PeerweaveCardRelayCommandDeps {
  peerweave::RelaySocketDeps relays;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_card_relay_commands(
    CommandBodies& bodies, const PeerweaveCardRelayCommandDeps& deps);

} // namespace vorn
