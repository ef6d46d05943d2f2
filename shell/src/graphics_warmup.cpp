#include "graphics_warmup.h"

#include <dlfcn.h>

#include <system_error>

#include "vorn/core/threads.h"

namespace vorn::shell::detail {

namespace {

// EGL's own values; its header is not needed for two calls.
constexpr unsigned kPlatformSurfacelessMesa = 0x31DD;
using GetPlatformDisplay = void* (*)(unsigned platform, void* native_display, const long* attributes);
using Initialize = unsigned (*)(void* display, int* major, int* minor);

// The same library the engine opens (GLVND's dispatcher), so nothing is mapped
// that it would not map. Library and display stay as they are: the display is
// the engine's, and closing the library before the engine has opened it would
// unload the driver again.
void open_graphics_driver() {
  void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (egl == nullptr) return;
  auto get_display = reinterpret_cast<GetPlatformDisplay>(::dlsym(egl, "eglGetPlatformDisplay"));
  auto initialize = reinterpret_cast<Initialize>(::dlsym(egl, "eglInitialize"));
  if (get_display != nullptr && initialize != nullptr) {
    if (void* display = get_display(kPlatformSurfacelessMesa, nullptr, nullptr); display != nullptr) {
      int major = 0;
      int minor = 0;
      (void)initialize(display, &major, &minor);
    }
  }
}

} // namespace

GraphicsWarmup::GraphicsWarmup() {
  try {
    helper_ = core::start_named_thread("vorn-gl-warmup", open_graphics_driver);
  } catch (const std::system_error&) {
    // No thread: the engine opens the driver itself, as it would anyway.
  }
}

GraphicsWarmup::~GraphicsWarmup() {
  if (helper_.joinable()) helper_.join();
}

} // namespace vorn::shell::detail
