#pragma once

#include <string>

#include "vorn/shell/assets.h"

namespace vorn::shell::detail {

struct AppCore;

// Registers `scheme` on the app's web context as secure and CORS-enabled. Main thread,
// before any webview loads.
void register_scheme(AppCore& core, const std::string& scheme, AssetHandler handler);

} // namespace vorn::shell::detail
