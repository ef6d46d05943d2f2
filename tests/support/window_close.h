#pragma once

// Asking the X client that owns a window to close it, as a window manager
// does on the user's behalf (WM_DELETE_WINDOW). Include last: Xlib's macros
// (Bool, None, Status...) clash with GoogleTest's names.

#include <string>

#include <X11/Xlib.h>

namespace vorn::testing {

// Whether the message was sent; `window` is the X id in decimal.
inline bool send_delete_window(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(window));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const int sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

}  // namespace vorn::testing
