#pragma once

// The desktop's colour scheme as the XDG desktop portal publishes it.
// Reading the portal and listening for its changes are not wired yet: the read
// answers an error (callers fall back as they do without a portal) and the
// listener starts nothing.

#include <string>

#include "vorn/window_system/result.h"
#include "vorn/window_system/theme.h"
#include "vorn/window_system/window_request.h"

namespace vorn::window_system {

struct DbusError {
  std::string name;
  std::string message;
};

// The desktop's current colour scheme. Main thread; blocking.
[[nodiscard]] Result<Theme, DbusError> read_color_scheme();

// Starts following colour-scheme changes, each sent as `SetTheme` with the
// dummy window id through `sender`. Main thread, once, from the event loop.
[[nodiscard]] Result<void, DbusError> spawn_color_scheme_listener(WindowRequestSender sender);

} // namespace vorn::window_system
