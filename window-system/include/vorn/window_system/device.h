#pragma once

// Raw keyboard input from the input-device thread on X11, independent of
// which window has the keyboard focus: a thread of its own opens a second X
// connection, selects XInput2 raw key presses and releases on the root window
// for all master devices, and sends each one on the device channel. libX11
// and libXi are opened at run time; without them, or without a display, the
// thread ends at once and no device event is produced.

#include <cstdint>
#include <variant>

#include "vorn/window_system/channel.h"
#include "vorn/window_system/keyboard.h"

namespace vorn::window_system {

// The single pseudo id under which device events reach the handler.
using DeviceId = std::uint32_t;
inline constexpr DeviceId kPseudoDeviceId = 0;

// A raw key press or release anywhere on the X display.
struct RawKeyEvent {
  PhysicalKey physical_key;
  ElementState state = ElementState::Pressed;
  friend bool operator==(const RawKeyEvent&, const RawKeyEvent&) = default;
};

using DeviceEvent = std::variant<RawKeyEvent>;

using DeviceEventSender = ContextSender<DeviceEvent>;

// Starts the input-device thread with the sending end of the device channel.
// The client libraries and the display connection are opened here, on the
// calling thread; without them no thread starts. Main thread, once, from the
// event loop, only on X11.
void spawn_device_thread(DeviceEventSender sender);

} // namespace vorn::window_system
