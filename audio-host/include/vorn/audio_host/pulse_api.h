#pragma once

// The PulseAudio client library's entry points, loaded at run time: the host
// starts and runs without libpulse, and only the features that talk to the
// sound server (attenuation of other applications, the desktop sound of a
// share) find out that it is missing.
//
// One value is one load of `libpulse.so.0` (lazy binding, local symbols):
// it holds the opened library's handle but does not close it by itself; its
// user calls close() when done with every pointer taken from it.
//
// Thread-safety: load() may be called from any thread, any number of times
// (each success opens the library once more). The entry points carry
// libpulse's own rules: a main loop and its objects belong to one thread.

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <string>

#include "vorn/core/expected.h"

namespace vorn::audio {

inline constexpr const char* kPulseLibrary = "libpulse.so.0";

struct PulseApi {
  decltype(&::pa_mainloop_new) pa_mainloop_new = nullptr;
  decltype(&::pa_mainloop_free) pa_mainloop_free = nullptr;
  decltype(&::pa_mainloop_get_api) pa_mainloop_get_api = nullptr;
  decltype(&::pa_mainloop_iterate) pa_mainloop_iterate = nullptr;
  decltype(&::pa_context_new) pa_context_new = nullptr;
  decltype(&::pa_context_connect) pa_context_connect = nullptr;
  decltype(&::pa_context_get_state) pa_context_get_state = nullptr;
  decltype(&::pa_context_is_local) pa_context_is_local = nullptr;
  decltype(&::pa_context_disconnect) pa_context_disconnect = nullptr;
  decltype(&::pa_context_unref) pa_context_unref = nullptr;
  decltype(&::pa_context_get_sink_info_list) pa_context_get_sink_info_list = nullptr;
  decltype(&::pa_context_get_sink_input_info_list) pa_context_get_sink_input_info_list = nullptr;
  decltype(&::pa_context_get_client_info_list) pa_context_get_client_info_list = nullptr;
  decltype(&::pa_context_set_sink_input_volume) pa_context_set_sink_input_volume = nullptr;
  decltype(&::pa_operation_cancel) pa_operation_cancel = nullptr;
  decltype(&::pa_operation_unref) pa_operation_unref = nullptr;
  decltype(&::pa_proplist_gets) pa_proplist_gets = nullptr;
  decltype(&::pa_proplist_new) pa_proplist_new = nullptr;
  decltype(&::pa_proplist_free) pa_proplist_free = nullptr;
  decltype(&::pa_proplist_sets) pa_proplist_sets = nullptr;
  decltype(&::pa_stream_new_with_proplist) pa_stream_new_with_proplist = nullptr;
  decltype(&::pa_stream_set_monitor_stream) pa_stream_set_monitor_stream = nullptr;
  decltype(&::pa_stream_connect_record) pa_stream_connect_record = nullptr;
  decltype(&::pa_stream_get_state) pa_stream_get_state = nullptr;
  decltype(&::pa_stream_peek) pa_stream_peek = nullptr;
  decltype(&::pa_stream_drop) pa_stream_drop = nullptr;
  decltype(&::pa_stream_disconnect) pa_stream_disconnect = nullptr;
  decltype(&::pa_stream_unref) pa_stream_unref = nullptr;
  // The entries above are the table both users were written against, in the
  // order they are resolved. The four below come after them so that a
  // libpulse missing one of the first 28 is still reported by that name; each
  // is in every libpulse that has the first 28.
  //
  // Whether an operation is still running, so that attenuation waits for
  // its volume changes to be done before it disconnects.
  decltype(&::pa_operation_get_state) pa_operation_get_state = nullptr;
  // Change events, so that a capture lists the server again only when
  // something changed.
  decltype(&::pa_context_set_subscribe_callback) pa_context_set_subscribe_callback = nullptr;
  decltype(&::pa_context_subscribe) pa_context_subscribe = nullptr;
  // Told when a record stream has received data, so that a capture peeks
  // only the streams that hold some: every peek and drop costs a system
  // call of its own in the library (its check for a fork).
  decltype(&::pa_stream_set_read_callback) pa_stream_set_read_callback = nullptr;
  // The opened library (dlopen's handle).
  void* library = nullptr;

  // Opens `library_name` and resolves every entry point. Errors:
  // "load PulseAudio client: <loader message>" when the library cannot be
  // opened (or "... dlopen failed, but system did not report the error"), "PulseAudio symbol: <loader message>" when an entry point is
  // missing (the library is closed again then). Tests name a library that
  // does not exist to stand for a system without libpulse.
  [[nodiscard]] static core::Expected<PulseApi, std::string> load(const char* library_name = kPulseLibrary);

  // Closes the library; every entry point is unusable afterwards. A no-op
  // when it is already closed.
  void close();
};

// Whether libpulse loads completely. The first call in the process loads it
// once and closes it again; every later call answers that outcome without
// touching the library.
[[nodiscard]] bool pulse_available();

} // namespace vorn::audio
