#include "app/managed_state.h"

#include <memory>

#include <vorn/shell/resources.h>

#include "denoise/state.h"
#include "local_services/state.h"
#include "media_publish/state.h"
#include "app/display_backend.h"
#include "mini_browser/opener_worker.h"
#include "mini_browser/state.h"
#include "peerweave/direct_links/link_kit.h"
#include "update/state.h"
#include "voice/native_voice/manager.h"

namespace vorn {

void manage_module_state(shell::AppBuilder& builder) {
  builder.manage(std::make_shared<MediaPublisher>());
  builder.manage(std::make_shared<ObsIngest>());
  builder.manage(std::make_shared<NativeDenoiseManager>());
  builder.manage(std::make_shared<NativeVoiceManager>());
  builder.manage(std::make_shared<MiniBrowserState>());
  // Links leave through one worker; it learns what start-up did to the environment.
  builder.manage(std::make_shared<OpenerWorker>([] {
    return core::host_child_env_inputs(core::current_environment(), startup_backend_flags());
  }));
  builder.manage(std::make_shared<StreamDeckBridgeState>());
  builder.manage(std::make_shared<PendingPackage>());
  // The direct links' WebRTC kit, made on the first link.
  builder.manage(std::make_shared<peerweave::DirectLinkKit>());
  builder.manage(std::make_shared<shell::ResourceTables>());
}

bool holds_managed_state(const shell::App& app, ManagedState state) {
  switch (state) {
    case ManagedState::native_voice_manager: return app.try_state<NativeVoiceManager>() != nullptr;
    case ManagedState::media_publisher: return app.try_state<MediaPublisher>() != nullptr;
    case ManagedState::obs_ingest: return app.try_state<ObsIngest>() != nullptr;
    case ManagedState::native_denoise_manager: return app.try_state<NativeDenoiseManager>() != nullptr;
    case ManagedState::pending_package: return app.try_state<PendingPackage>() != nullptr;
  }
  return false;
}

} // namespace vorn
