#pragma once

// The desktop's colour scheme as the XDG desktop portal publishes it.
//
// The listener reads the scheme once when it starts (starting a portal that
// the bus can activate) and then follows the portal's SettingChanged signals
// (sent by the portal's own connection only) on a thread of its own; every
// change becomes a `SetTheme` request for the main thread. `read_color_scheme`
// answers from that value, so creating a window does not wait on the bus once
// the portal has answered; until then (no listener yet, or a portal that
// could not answer) each read asks the portal again.

#include <string>

#include "vorn/window_system/result.h"
#include "vorn/window_system/theme.h"
#include "vorn/window_system/window_request.h"

namespace vorn::window_system {

struct DbusError {
  std::string name;
  std::string message;
};

// The desktop's current colour scheme: the listener's value once the portal
// has given one, otherwise a blocking read of the portal. Main thread.
[[nodiscard]] Result<Theme, DbusError> read_color_scheme();

// Asks the portal now, on a private connection of its own, waiting at most 5 s
// (a portal that is not running but can be activated is started).
[[nodiscard]] Result<Theme, DbusError> read_portal_color_scheme();

// Starts following colour-scheme changes, each sent as `SetTheme` with the
// dummy window id through `sender`. Main thread, once, from the event loop;
// the dispatch runs in the calling thread's thread-default main context.
[[nodiscard]] Result<void, DbusError> spawn_color_scheme_listener(WindowRequestSender sender);

} // namespace vorn::window_system
