#include "vorn/window_system/device.h"

namespace vorn::window_system {

void spawn_device_thread(DeviceEventSender /*sender*/) {}

} // namespace vorn::window_system
