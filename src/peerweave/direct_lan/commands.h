#pragma once

// The LAN commands of the web interface, both for the window "main" only:
//   peerweave_direct_lan_configure  (asynchronous) -> null
//   peerweave_direct_lan_send       (asynchronous) -> null
//
// Thread-safety: registered on the main thread; the bodies run as tasks of
// the async runtime.

#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"

namespace vorn {

namespace peerweave {
class LanServiceSlot;
} // namespace peerweave

struct PeerweaveDirectLanCommandDeps {
  core::Runtime* runtime = nullptr;
  // The slot the bodies change; null uses the process's own (which then
  // learns the runtime and answers the direct layer's re-checks).
  peerweave::LanServiceSlot* slot = nullptr;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_direct_lan_commands(
    CommandBodies& bodies, const PeerweaveDirectLanCommandDeps& deps);

} // namespace vorn
