#pragma once

#include <thread>

namespace vorn::shell::detail {

// The first web context opens the graphics driver on the main thread, right
// after GTK has read its theme: two long steps one after the other (with
// Mesa's drivers the driver's own load, LLVM's relocation among it, takes
// tens of milliseconds). A GraphicsWarmup opens the driver on a helper thread
// through a display the engine initialises itself, EGL's surfaceless default
// display (its second, after the window system's), so the main thread can
// meanwhile register the application (its round trips to the session bus
// and the portal) and read the theme; the engine then finds the driver
// loaded and that display ready.
//
// Start it after GTK's own start: a thread created while the helper loads
// the driver waits for the dynamic loader. The one that may still come then,
// GDBus's worker once the session bus has authenticated, costs less than the
// round trips the overlap saves. The destructor waits for the helper; by the
// time the web context exists the engine has initialised that same display,
// so it has finished.
class GraphicsWarmup {
 public:
  GraphicsWarmup();
  ~GraphicsWarmup();
  GraphicsWarmup(const GraphicsWarmup&) = delete;
  GraphicsWarmup& operator=(const GraphicsWarmup&) = delete;

 private:
  std::thread helper_;
};

} // namespace vorn::shell::detail
