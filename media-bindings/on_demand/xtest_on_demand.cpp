// libXtst loaded when the kit's X11 screen capture first asks for it, not at
// start: only a shared screen uses the XTEST extension.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "kit_libraries.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "X11 screen capture";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library xtest(kUser, "libXtst.so.6");
  return xtest;
}

} // namespace

#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library(), nullptr, vorn::core::on_demand::no_result<result>(), result, name, params, args)

VORN_FORWARD(Bool, XTestQueryExtension, (Display * display, int* event_base, int* error_base, int* major, int* minor),
             (display, event_base, error_base, major, minor))
VORN_FORWARD(int, XTestGrabControl, (Display * display, Bool impervious), (display, impervious))

#undef VORN_FORWARD

std::string vorn::media_bindings::on_demand::xtest_library_failure() { return library().failure(); }
