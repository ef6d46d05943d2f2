#pragma once

// Loopback media services as start-up and the shell hooks reach them.
//
// Thread-safety: those taking the application run on the main thread;
// streamdeck_env_for on any thread.

#include <vorn/shell/app.h>

#include "local_services/obs_ingest.h"
#include "local_services/streamdeck_bridge.h"

namespace vorn {

// The bridge's view of the application: its data directory and the main window.
[[nodiscard]] StreamDeckEnv streamdeck_env_for(const shell::App& app);
// Reads the bridge's setting and token and starts it when it is on.
void start_streamdeck_bridge(const shell::App& app);
// The application's OBS ingest with its data directory and event emitter;
// null when the application holds none.
[[nodiscard]] ObsIngestPtr obs_ingest_of(const shell::App& app);
// After a short delay, loads `obs-whip.json` and starts the OBS ingest
// endpoint for a user who has connected OBS before. Blocks its thread.
void obs_ingest_startup_task(const shell::App& app);

} // namespace vorn
