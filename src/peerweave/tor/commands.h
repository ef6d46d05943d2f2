#pragma once

// The Tor layer's commands of the web interface:
//   peerweave_tor_configure  (asynchronous) -> the account's onion address
//   peerweave_tor_stop       (asynchronous) -> null
//   peerweave_tor_open       (asynchronous) -> null once the socket is registered
// and the onion socket commands of socket_commands.h; and the process's one
// Tor layer they share with the page-load hook and the account secret
// clearing.
//
// Thread-safety: registered on the main thread; the bodies run on the async
// runtime.

#include <functional>
#include <memory>
#include <string>

#include "bridge/command_bodies.h"
#include "peerweave/tor/configure.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/files.h"
#include "vorn/core/expected.h"
#include "vorn/core/runtime.h"

namespace vorn {

struct PeerweaveTorCommandDeps {
  std::shared_ptr<peerweave::TorLayer> layer;
  // Runs the bodies and the secret loads; must outlive every invoke.
  core::Runtime* runtime = nullptr;
  peerweave::OnionSeedLoader load_onion_seed;
  peerweave::OnionServiceStarter start_onion_service;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_tor_commands(CommandBodies& bodies,
                                                                                const PeerweaveTorCommandDeps& deps);

// The process's Tor layer: real tor processes (one per account slot, ended
// with this process), the runtime's executor and the steady clock. The
// holder is stopped through `stop_onion_holder` whenever the runtime goes.
[[nodiscard]] std::shared_ptr<peerweave::TorLayer> make_process_tor_layer(core::Runtime& runtime,
                                                                        std::function<core::DirResult()> app_data_dir,
                                                                        std::function<void()> stop_onion_holder);

} // namespace vorn
