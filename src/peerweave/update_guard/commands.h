#pragma once

// The update guard's commands of the web interface:
//   peerweave_update_policy           (asynchronous) -> null or the guard refusal
//   peerweave_update_authorize        (asynchronous) -> null or the guard refusal
//   peerweave_beacon_fetch            (asynchronous) -> BeaconFetchResult or a fetch text
//   peerweave_beacon_service_read     (asynchronous) -> the service policy or a service text
//   peerweave_beacon_service_publish  (synchronous)  -> null or a service text
// Guard work and fetches run on the runtime's blocking pool.
//
// Thread-safety: registered on the main thread; the bodies run on the async runtime.

#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct UpdateGuardCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
};

[[nodiscard]] core::Expected<void, std::string> register_update_guard_commands(CommandBodies& bodies,
                                                                              const UpdateGuardCommandDeps& deps);

} // namespace vorn
