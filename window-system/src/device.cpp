#include "vorn/window_system/device.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal.h"

namespace vorn::window_system {

namespace {

using detail::LogTarget;

// The client library entry points the thread uses, opened at run time.
struct XLibraries {
  void* x11 = nullptr;
  void* xi = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  Window (*default_root_window)(Display*) = nullptr;
  int (*next_event)(Display*, XEvent*) = nullptr;
  Bool (*filter_event)(XEvent*, Window) = nullptr;
  Bool (*get_event_data)(Display*, XGenericEventCookie*) = nullptr;
  void (*free_event_data)(Display*, XGenericEventCookie*) = nullptr;
  int (*select_events)(Display*, Window, XIEventMask*, int) = nullptr;

  ~XLibraries() {
    if (xi != nullptr) ::dlclose(xi);
    if (x11 != nullptr) ::dlclose(x11);
  }
};

template <class F>
bool resolve(void* handle, const char* name, F& target) {
  void* symbol = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  target = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

bool open_libraries(XLibraries& libs) {
  libs.x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  libs.xi = ::dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL);
  return resolve(libs.x11, "XOpenDisplay", libs.open_display) &&
         resolve(libs.x11, "XCloseDisplay", libs.close_display) &&
         resolve(libs.x11, "XDefaultRootWindow", libs.default_root_window) &&
         resolve(libs.x11, "XNextEvent", libs.next_event) && resolve(libs.x11, "XFilterEvent", libs.filter_event) &&
         resolve(libs.x11, "XGetEventData", libs.get_event_data) &&
         resolve(libs.x11, "XFreeEventData", libs.free_event_data) &&
         resolve(libs.xi, "XISelectEvents", libs.select_events);
}

// The libraries, the display connection and the event selection, made before
// the thread starts: a thread still loading libraries, connecting or selecting
// while the process exits (a loop that ends at once) was seen to crash inside
// that exit (the selection looks up the input extension under a lock of
// libXext, which the exit's library teardown takes away). Once set up, the
// thread only waits on its socket, which an exit leaves alone.
struct DeviceConnection {
  XLibraries libs;
  Display* display = nullptr;
};

std::unique_ptr<DeviceConnection> open_device_connection() {
  auto connection = std::make_unique<DeviceConnection>();
  if (!open_libraries(connection->libs)) return nullptr;
  connection->display = connection->libs.open_display(nullptr);
  if (connection->display == nullptr) return nullptr;
  // Raw key press (13) and release (14) for all master devices, nothing else.
  unsigned char mask_bits[4] = {0, 0, 0, 0};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  connection->libs.select_events(connection->display, connection->libs.default_root_window(connection->display),
                                 &mask, 1);
  return connection;
}

void run_device_thread(std::unique_ptr<DeviceConnection> connection, DeviceEventSender sender) {
  auto& libs = connection->libs;
  Display* display = connection->display;
  for (;;) {
    XEvent event;
    libs.next_event(display, &event);
    if (libs.filter_event(&event, event.xany.window)) continue;
    if (event.type != GenericEvent) continue;
    XGenericEventCookie* cookie = &event.xcookie;
    if (!libs.get_event_data(display, cookie)) continue;
    if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) {
      libs.free_event_data(display, cookie);
      continue;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const RawKeyEvent key{physical_key_from_keycode(static_cast<std::uint32_t>(raw->detail)),
                          cookie->evtype == XI_RawKeyPress ? ElementState::Pressed : ElementState::Released};
    libs.free_event_data(display, cookie);
    if (auto sent = sender.send(DeviceEvent{key}); !sent) {
      detail::log_info(LogTarget::Device,
                       "Failed to send device event {} since receiver is closed. Closing x11 thread along with it",
                       sent.error().message);
      break;
    }
  }
  libs.close_display(display);
}

} // namespace

void spawn_device_thread(DeviceEventSender sender) {
  auto connection = open_device_connection();
  if (connection == nullptr) return;
  try {
    std::thread(run_device_thread, std::move(connection), std::move(sender)).detach();
  } catch (const std::system_error& error) {
    detail::fatal(std::string("failed to start the input-device thread: ") + error.what());
  }
}

} // namespace vorn::window_system
