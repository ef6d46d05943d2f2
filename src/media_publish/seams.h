#pragma once

// Screen and camera publishing: the operations start-up and the shell hooks reach, standing in
// until the module is built. Each logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

void stop_media_publish_on_reload(const shell::App& app);

} // namespace vorn
