#pragma once

// Native voice and attenuation: the operations start-up and the shell hooks reach, standing in
// until the module is built. Each logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

void attenuation_end();
// A speaking message for the attenuation worker; never starts one.
void attenuation_signal(bool speaking);
void start_attenuation(const shell::App& app);

} // namespace vorn
