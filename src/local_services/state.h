#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.

#include <memory>

#include "local_services/obs_ingest.h"
#include "local_services/streamdeck_bridge.h"

namespace vorn {

// The OBS ingest: its endpoint, settings and current stream. Its
// surroundings (data directory, events) are filled in from the application
// at first use (`obs_ingest_of`).
struct ObsIngest {
  ObsIngestPtr shared = std::make_shared<ObsIngestShared>();
};

// The Stream Deck bridge: the one record its threads and commands share.
struct StreamDeckBridgeState {
  std::shared_ptr<StreamDeckShared> shared = std::make_shared<StreamDeckShared>();
};

} // namespace vorn
