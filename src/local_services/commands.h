#pragma once

// The loopback service commands: the OBS ingest, the Stream Deck bridge, the
// HLS proxy and the radio title watch.

#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "local_services/hls_proxy.h"
#include "local_services/obs_ingest.h"
#include "local_services/radio_watch.h"
#include "local_services/streamdeck_bridge.h"

namespace vorn {

struct LocalServicesCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
  // The process's one radio title watch.
  std::shared_ptr<IcyWatchSlot> icy_watch = std::make_shared<IcyWatchSlot>();
  // Where radio titles go; empty means the application's `radio-icy-title` to every window.
  IcyTitleSink icy_sink;
  IcyWatchOptions icy_options;
  // The Stream Deck bridge's record and surroundings; empty means the
  // application's managed StreamDeckBridgeState and its data directory and windows.
  std::shared_ptr<StreamDeckShared> streamdeck;
  // The process's one HLS proxy, started by the first proxy URL asked for.
  std::shared_ptr<HlsProxy> hls_proxy = std::make_shared<HlsProxy>();
  std::optional<StreamDeckEnv> streamdeck_env;
  // The OBS ingest; empty means the application's managed ObsIngest.
  ObsIngestPtr obs;
};

[[nodiscard]] core::Expected<void, std::string> register_local_services_commands(
    CommandBodies& bodies, const LocalServicesCommandDeps& deps);

} // namespace vorn
