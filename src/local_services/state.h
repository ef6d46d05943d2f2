#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.

#include <memory>

#include "local_services/streamdeck_bridge.h"

namespace vorn {

// The OBS ingest endpoint: not running.
struct ObsIngest {};

// The Stream Deck bridge: the one record its threads and commands share.
struct StreamDeckBridgeState {
  std::shared_ptr<StreamDeckShared> shared = std::make_shared<StreamDeckShared>();
};

} // namespace vorn
