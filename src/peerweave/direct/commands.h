#pragma once

// The direct policy's commands of the web interface, both for the window
// "main" only:
//   peerweave_direct_configure          (synchronous)   -> null
//   peerweave_direct_mirrors_configure  (inline)        -> null
// Their records are read here (a malformed one is the bridge's argument error
// for its key); the value rules and the policy change are the direct layer's.
//
// Thread-safety: registered on the main thread; the bodies run where the
// bridge runs them and take the direct layer's lock only briefly.

#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"

namespace vorn {

namespace peerweave {
class DirectLayerState;
} // namespace peerweave

struct PeerweaveDirectCommandDeps {
  // The layer the bodies change; null uses the process's own.
  peerweave::DirectLayerState* layer = nullptr;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_direct_commands(
    CommandBodies& bodies, const PeerweaveDirectCommandDeps& deps);

} // namespace vorn
