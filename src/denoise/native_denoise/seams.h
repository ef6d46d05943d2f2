#pragma once

// What the native denoise commands use of services not built yet, standing
// in until they are: each logs that the service is absent and returns.

#include <vorn/shell/app.h>

namespace vorn {

// The main-window follow-up of a native voice stop: decides whether the main
// window must be brought back. Returns promptly; any thread.
void after_native_voice_stop(const shell::App& app);

} // namespace vorn
