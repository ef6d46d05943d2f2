#include "denoise/native_denoise/stop_steps.h"

#include <chrono>
#include <cstdlib>

#include "denoise/state.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// The manager is registered at start-up and the bridge checked it before the
// step was started: its absence is a fault of the program itself.
void require_manager(const std::optional<shell::App>& app) {
  if (app && app->try_state<NativeDenoiseManager>() == nullptr) {
    VORN_ERROR(kNativeVoiceLogTarget, "NativeDenoiseManager is not registered");
    std::abort();
  }
}

} // namespace

void native_denoise_stop_step(const std::optional<shell::App>& app,
                              const std::function<void(const shell::App&)>& after_stop) {
  const auto start = std::chrono::steady_clock::now();
  VORN_INFO(kNativeVoiceLogTarget, "Native voice stop dispatched");
  require_manager(app);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  VORN_INFO(kNativeVoiceLogTarget, "Native voice stop finished", {"elapsed_ms", elapsed}, {"success", true},
            {"error", ""});
  if (app && after_stop) after_stop(*app);
}

std::vector<NativeAudioInputDevice> native_input_device_lookup(const std::optional<shell::App>& app) {
  require_manager(app);
  return {};
}

} // namespace vorn
