/*
 * Keeps X errors on the capture connections from reaching the process's earlier Xlib handler, and
 * creates window atoms ahead of capture. A guard lists its display for as long as it lives; the
 * handler, installed by the first guard and left in place, looks the failing display up in that
 * list and drops or forwards the error.
 */
#include "media/native_video/kit_x_errors.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <vorn/core/log.h>

#include "media/native_video/share_options.h"

namespace vorn::native_video {
namespace {

// Xlib's handler is the process's, so the connections it spares are too.
struct KitDisplays {
  std::mutex mutex;
  std::vector<Display*> displays;
  XErrorHandler previous = nullptr;
};

KitDisplays& kit_displays() {
  static KitDisplays* const displays = new KitDisplays;  // outlives every capture thread
  return *displays;
}

int on_x_error(Display* display, XErrorEvent* error) {
  auto& kit = kit_displays();
  bool ours = false;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(kit.mutex);
    ours = std::find(kit.displays.begin(), kit.displays.end(), display) != kit.displays.end();
    // Copied out so that the earlier handler runs without the mutex, which is not recursive.
    previous = kit.previous;
  }
  if (!ours && previous != nullptr) return previous(display, error);
  VORN_DEBUG(kLogTarget, "X error on a capture connection dropped", {"error_code", int{error->error_code}},
             {"request_code", int{error->request_code}}, {"resource", error->resourceid});
  return 0;
}

} // namespace

KitDisplayGuard::KitDisplayGuard(Display* display) : display_(display) {
  static std::once_flag installed;
  // A second install would get `on_x_error` back as the previous handler, and a forwarded error
  // would then call itself without end.
  std::call_once(installed, [] {
    auto& kit = kit_displays();
    std::lock_guard lock(kit.mutex);
    kit.previous = XSetErrorHandler(&on_x_error);
  });
  if (display_ == nullptr) return;
  auto& kit = kit_displays();
  std::lock_guard lock(kit.mutex);
  kit.displays.push_back(display_);
}

KitDisplayGuard::~KitDisplayGuard() {
  if (display_ == nullptr) return;
  auto& kit = kit_displays();
  std::lock_guard lock(kit.mutex);
  // Erases one entry only: two guards on one display list it twice, and it stays spared until the
  // second goes.
  if (auto at = std::find(kit.displays.begin(), kit.displays.end(), display_); at != kit.displays.end()) {
    kit.displays.erase(at);
  }
}

void make_kit_window_atoms() {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                           &xcb_disconnect);
  if (xcb_connection_has_error(connection.get()) != 0) return;
  constexpr std::array<const char*, 4> kNames{"WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                                              "_ICC_PROFILE"};
  std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The 0 asks the server to create a missing atom; the requests go out together and their
    // replies are awaited below, so the server has handled them before this returns.
    cookies[i] = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
  }
  for (const auto cookie : cookies) std::free(xcb_intern_atom_reply(connection.get(), cookie, nullptr));
}

} // namespace vorn::native_video
