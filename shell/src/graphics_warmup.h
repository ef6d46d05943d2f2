#pragma once

#include <thread>

namespace vorn::shell::detail {

// The first web context opens the graphics driver on the main thread, right
// after GTK has read its theme: two long steps one after the other (with
// Mesa's drivers the driver's own load, LLVM's relocation among it, takes
// tens of milliseconds). A GraphicsWarmup opens the driver on a helper thread
// through a display the engine initialises itself, EGL's surfaceless default
// display (its second, after the window system's), so the main thread can
// read the theme meanwhile; the engine then finds the driver loaded and that
// display ready.
//
// Start it once the main thread has started the threads start-up needs: a
// thread created while the helper loads the driver waits for the dynamic
// loader. The destructor waits for the helper; by the time the web context
// exists the engine has initialised that same display, so it has finished.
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
