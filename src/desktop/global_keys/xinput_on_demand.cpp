// libxcb-xinput loaded when the key reader first binds, not at start: only
// global keys on X11 read raw key events.

#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include "desktop/global_keys/xinput_library.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "global keys";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library xinput(kUser, "libxcb-xinput.so.0");
  return xinput;
}

} // namespace

// The extension's key in libxcb's table of extensions, which the reader asks
// before any request: the same name and layout as libxcb-xinput's own.
extern "C" {
xcb_extension_t xcb_input_id = {"XInputExtension", 0};
}

#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library(), nullptr, vorn::core::on_demand::no_result<result>(), result, name, params, args)

VORN_FORWARD(xcb_input_xi_query_version_cookie_t, xcb_input_xi_query_version,
             (xcb_connection_t * c, uint16_t major, uint16_t minor), (c, major, minor))
VORN_FORWARD(xcb_input_xi_query_version_reply_t*, xcb_input_xi_query_version_reply,
             (xcb_connection_t * c, xcb_input_xi_query_version_cookie_t cookie, xcb_generic_error_t** e),
             (c, cookie, e))
VORN_FORWARD(xcb_void_cookie_t, xcb_input_xi_select_events,
             (xcb_connection_t * c, xcb_window_t window, uint16_t count, const xcb_input_event_mask_t* masks),
             (c, window, count, masks))
VORN_FORWARD(xcb_void_cookie_t, xcb_input_xi_select_events_checked,
             (xcb_connection_t * c, xcb_window_t window, uint16_t count, const xcb_input_event_mask_t* masks),
             (c, window, count, masks))
VORN_FORWARD(xcb_input_xi_get_client_pointer_cookie_t, xcb_input_xi_get_client_pointer,
             (xcb_connection_t * c, xcb_window_t window), (c, window))
VORN_FORWARD(xcb_input_xi_get_client_pointer_reply_t*, xcb_input_xi_get_client_pointer_reply,
             (xcb_connection_t * c, xcb_input_xi_get_client_pointer_cookie_t cookie, xcb_generic_error_t** e),
             (c, cookie, e))
VORN_FORWARD(xcb_input_xi_query_pointer_cookie_t, xcb_input_xi_query_pointer,
             (xcb_connection_t * c, xcb_window_t window, xcb_input_device_id_t device), (c, window, device))
VORN_FORWARD(xcb_input_xi_query_pointer_reply_t*, xcb_input_xi_query_pointer_reply,
             (xcb_connection_t * c, xcb_input_xi_query_pointer_cookie_t cookie, xcb_generic_error_t** e),
             (c, cookie, e))
VORN_FORWARD(uint32_t*, xcb_input_xi_query_pointer_buttons, (const xcb_input_xi_query_pointer_reply_t* reply),
             (reply))
VORN_FORWARD(int, xcb_input_xi_query_pointer_buttons_length, (const xcb_input_xi_query_pointer_reply_t* reply),
             (reply))

#undef VORN_FORWARD

std::string vorn::global_keys::xinput_library_missing() {
  (void)library().load();
  return library().failure();
}
