#include "local_services/seams.h"

#include "local_services/state.h"
#include "records/desktop_log.h"

namespace vorn {

StreamDeckEnv streamdeck_env_for(const shell::App& app) {
  StreamDeckEnv env;
  env.app_data_dir = [app]() -> std::optional<std::filesystem::path> {
    auto dir = app.path().app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  env.emit_request = [app](const nlohmann::json& payload) -> core::Expected<void, std::string> {
    auto emitted = app.emit_to("main", kStreamDeckRequestEvent, payload);
    if (!emitted) return core::unexpected(emitted.error());
    return {};
  };
  return env;
}

void start_streamdeck_bridge(const shell::App& app) {
  auto* state = app.try_state<StreamDeckBridgeState>();
  if (state == nullptr) return;
  start_streamdeck_bridge(streamdeck_env_for(app), state->shared);
}

void obs_ingest_startup_task(const shell::App&) { log_absent_service("obs ingest"); }

} // namespace vorn
