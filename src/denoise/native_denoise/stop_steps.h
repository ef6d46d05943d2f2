#pragma once

// The blocking-pool steps of the native denoise stop and device list. This
// platform has nothing to stop and no devices of its own; the steps keep the
// command contract (the log lines, the managed-state check, an empty answer)
// without touching audio. Run on the blocking pool, one call per task.

#include <functional>
#include <optional>
#include <vector>

#include <vorn/shell/app.h>

#include "general/mic_diagnostics.h"

namespace vorn {

inline constexpr std::string_view kNativeVoiceLogTarget = "vorn_native_voice";

// Logs "Native voice stop dispatched", checks the manager is registered, logs
// "Native voice stop finished" (elapsed_ms, success, error) and runs
// `after_stop` with the application (when there is one).
void native_denoise_stop_step(const std::optional<shell::App>& app,
                              const std::function<void(const shell::App&)>& after_stop);

// Checks the manager is registered and answers no devices.
[[nodiscard]] std::vector<NativeAudioInputDevice> native_input_device_lookup(const std::optional<shell::App>& app);

} // namespace vorn
