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

ObsIngestPtr obs_ingest_of(const shell::App& app) {
  auto* state = app.try_state<ObsIngest>();
  if (state == nullptr) return nullptr;
  ObsIngestPtr ingest = state->shared;
  std::call_once(ingest->env_once, [&] {
    ingest->env.app_data_dir = [app]() -> std::optional<std::filesystem::path> {
      auto dir = app.path().app_data_dir();
      if (!dir) return std::nullopt;
      return *dir;
    };
    ingest->env.emit_rejected = [app](std::string_view reason) {
      (void)app.emit(kObsRejectedEvent, nlohmann::json{{"reason", std::string(reason)}});
    };
  });
  return ingest;
}

void obs_ingest_startup_task(const shell::App& app) {
  if (auto ingest = obs_ingest_of(app)) run_obs_startup(ingest);
}

} // namespace vorn
