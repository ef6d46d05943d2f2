#include "general/idle_time.h"

#include <dlfcn.h>

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace vorn {
namespace {

constexpr std::uint64_t kMillisPerSecond = 1000;

struct XFunctions {
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*default_screen)(Display*) = nullptr;
  Window (*root_window)(Display*, int) = nullptr;
  int (*free)(void*) = nullptr;
  XScreenSaverInfo* (*alloc_info)() = nullptr;
  Status (*query_info)(Display*, Drawable, XScreenSaverInfo*) = nullptr;

  [[nodiscard]] bool complete() const {
    return open_display && close_display && default_screen && root_window && free && alloc_info && query_info;
  }
};

template <typename F>
void bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
}

// Loaded once and kept for the process's life.
const XFunctions* x_functions() {
  static const XFunctions* functions = [] () -> const XFunctions* {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xss = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || xss == nullptr) return nullptr;
    static XFunctions f;
    bind(x11, "XOpenDisplay", f.open_display);
    bind(x11, "XCloseDisplay", f.close_display);
    bind(x11, "XDefaultScreen", f.default_screen);
    bind(x11, "XRootWindow", f.root_window);
    bind(x11, "XFree", f.free);
    bind(xss, "XScreenSaverAllocInfo", f.alloc_info);
    bind(xss, "XScreenSaverQueryInfo", f.query_info);
    return f.complete() ? &f : nullptr;
  }();
  return functions;
}

} // namespace

std::optional<std::uint64_t> get_idle_seconds(const EnvLookup& env) {
  auto display_name = env("DISPLAY");
  if (!display_name || display_name->empty()) return std::nullopt;
  const XFunctions* x = x_functions();
  if (x == nullptr) return std::nullopt;
  Display* probe = x->open_display(display_name->c_str());
  if (probe == nullptr) return std::nullopt;
  x->close_display(probe);

  XScreenSaverInfo* info = x->alloc_info();
  if (info == nullptr) return std::nullopt;
  Display* display = x->open_display(display_name->c_str());
  if (display == nullptr) {
    x->free(info);
    return std::nullopt;
  }
  Status ok = x->query_info(display, x->root_window(display, x->default_screen(display)), info);
  std::uint64_t idle_ms = info->idle;
  x->free(info);
  x->close_display(display);
  if (ok == 0) return std::nullopt;
  return idle_ms / kMillisPerSecond;
}

} // namespace vorn
