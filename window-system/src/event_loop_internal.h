#pragma once

// Private pieces of the event loop module shared by its source files: the
// main-thread handling of window requests and the GTK signal handlers that
// turn window signals into window events. Main thread only.

#include <atomic>
#include <memory>
#include <string_view>

#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/launcher.h"
#include "vorn/window_system/window_request.h"

namespace vorn::window_system::detail {

// What the window request handler owns for the life of its source.
struct RequestHandlerState {
  EventSender events;
  RedrawSender redraws;
  ObjectRef<GtkApplication> application;
  bool is_wayland = false;
  UnityLauncherState launcher;
};

// Applies one queued request on the main thread; always keeps the source.
bool handle_window_request(RequestHandlerState& state, WindowRequestItem&& item);

// Connects the window's event signal handlers (the `WireUpEvents` request).
void wire_up_events(GtkWindow* window, WindowId id, const request::WireUpEvents& flags,
                    const RequestHandlerState& state);

// Sends a window event; a failed send logs "<failure_prefix><error>" and drops it.
void send_window_event(const EventSender& sender, WindowId id, WindowEvent event,
                       std::string_view failure_prefix);

// The GDK edge a resize drag in `direction` grabs.
[[nodiscard]] GdkWindowEdge edge_of(ResizeDirection direction);

// The GType name test of a display's back-end.
[[nodiscard]] bool is_wayland_display(GdkDisplay* display);

} // namespace vorn::window_system::detail
