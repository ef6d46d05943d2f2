#pragma once

// Loopback media services as start-up and the shell hooks reach them. The OBS
// ingest stands in until it is built: it logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread;
// streamdeck_env_for on any thread.

#include <vorn/shell/app.h>

#include "local_services/streamdeck_bridge.h"

namespace vorn {

// The bridge's view of the application: its data directory and the main window.
[[nodiscard]] StreamDeckEnv streamdeck_env_for(const shell::App& app);
// Reads the bridge's setting and token and starts it when it is on.
void start_streamdeck_bridge(const shell::App& app);
// Loads `obs-whip.json` and starts the OBS ingest endpoint. Runs on the async runtime.
void obs_ingest_startup_task(const shell::App& app);

} // namespace vorn
