#pragma once

// The onion holder's commands of the web interface (window `main` only):
//   peerweave_tor_holder_listen   (asynchronous) -> the holder's onion address
//   peerweave_tor_holder_prepare  (asynchronous) -> the holder's onion address
//   peerweave_tor_holder_call     (asynchronous) -> the peer holder's answer
//   peerweave_tor_holder_respond  (synchronous)  -> null
//   peerweave_tor_holder_stop     (synchronous)  -> null
//
// Thread-safety: registered on the main thread; the bodies run on the async
// runtime or where the bridge runs synchronous commands.

#include <memory>
#include <string>

#include "bridge/command_bodies.h"
#include "peerweave/holder/holder.h"
#include "vorn/core/expected.h"
#include "vorn/core/runtime.h"

namespace vorn {

struct PeerweaveHolderCommandDeps {
  std::shared_ptr<peerweave::TorLayer> layer;
  std::shared_ptr<peerweave::HolderSlot> slot;
  core::Runtime* runtime = nullptr;
  // Loads or creates a named onion seed of the account ("onion-holder" here).
  peerweave::OnionSeedLoader load_seed;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_holder_commands(
    CommandBodies& bodies, const PeerweaveHolderCommandDeps& deps);

} // namespace vorn
