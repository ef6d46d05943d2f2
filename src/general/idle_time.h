#pragma once

// Seconds since the last keyboard or mouse input on the X display, through the
// X11 screen-saver extension. Both X libraries are loaded on first use, so a
// host without an X server (Wayland only) never needs them. Any thread; each
// call opens and closes its own display connection.

#include <cstdint>
#include <optional>

#include "records/app_data_dir.h"

namespace vorn {

// Null when DISPLAY is unset or empty, the display cannot be reached, the
// libraries cannot be loaded or the query fails. Milliseconds are truncated.
[[nodiscard]] std::optional<std::uint64_t> get_idle_seconds(const EnvLookup& env = process_env);

} // namespace vorn
