#include "vorn/window_system/portal.h"

namespace vorn::window_system {

Result<Theme, DbusError> read_color_scheme() {
  return DbusError{"org.freedesktop.DBus.Error.NotSupported",
                   "reading the portal colour scheme is not available"};
}

Result<void, DbusError> spawn_color_scheme_listener(WindowRequestSender /*sender*/) { return {}; }

} // namespace vorn::window_system
