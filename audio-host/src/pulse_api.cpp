#include "vorn/audio_host/pulse_api.h"

#include <dlfcn.h>

#include <string_view>

namespace vorn::audio {

namespace {

std::string loader_message(std::string_view silent) {
  const char* message = ::dlerror();
  return message != nullptr ? std::string(message) : std::string(silent);
}

template <typename F>
bool resolve(void* library, F& slot, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<F>(symbol);
  return true;
}

} // namespace

core::Expected<PulseApi, std::string> PulseApi::load(const char* library_name) {
  ::dlerror();
  void* library = ::dlopen(library_name, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    return core::unexpected("load PulseAudio client: " +
                            loader_message("dlopen failed, but system did not report the error"));
  }
  PulseApi api;
  api.library = library;
#define VORN_PULSE_SYMBOL(name) \
  if (!resolve(library, api.name, #name)) {                         \
    std::string error = "PulseAudio symbol: " + loader_message(#name); \
    ::dlclose(library);                                             \
    return core::unexpected(std::move(error));                      \
  }
  VORN_PULSE_SYMBOL(pa_mainloop_new)
  VORN_PULSE_SYMBOL(pa_mainloop_free)
  VORN_PULSE_SYMBOL(pa_mainloop_get_api)
  VORN_PULSE_SYMBOL(pa_mainloop_iterate)
  VORN_PULSE_SYMBOL(pa_context_new)
  VORN_PULSE_SYMBOL(pa_context_connect)
  VORN_PULSE_SYMBOL(pa_context_get_state)
  VORN_PULSE_SYMBOL(pa_context_is_local)
  VORN_PULSE_SYMBOL(pa_context_disconnect)
  VORN_PULSE_SYMBOL(pa_context_unref)
  VORN_PULSE_SYMBOL(pa_context_get_sink_info_list)
  VORN_PULSE_SYMBOL(pa_context_get_sink_input_info_list)
  VORN_PULSE_SYMBOL(pa_context_get_client_info_list)
  VORN_PULSE_SYMBOL(pa_context_set_sink_input_volume)
  VORN_PULSE_SYMBOL(pa_operation_cancel)
  VORN_PULSE_SYMBOL(pa_operation_unref)
  VORN_PULSE_SYMBOL(pa_proplist_gets)
  VORN_PULSE_SYMBOL(pa_proplist_new)
  VORN_PULSE_SYMBOL(pa_proplist_free)
  VORN_PULSE_SYMBOL(pa_proplist_sets)
  VORN_PULSE_SYMBOL(pa_stream_new_with_proplist)
  VORN_PULSE_SYMBOL(pa_stream_set_monitor_stream)
  VORN_PULSE_SYMBOL(pa_stream_connect_record)
  VORN_PULSE_SYMBOL(pa_stream_get_state)
  VORN_PULSE_SYMBOL(pa_stream_peek)
  VORN_PULSE_SYMBOL(pa_stream_drop)
  VORN_PULSE_SYMBOL(pa_stream_disconnect)
  VORN_PULSE_SYMBOL(pa_stream_unref)
  VORN_PULSE_SYMBOL(pa_operation_get_state)
  VORN_PULSE_SYMBOL(pa_context_set_subscribe_callback)
  VORN_PULSE_SYMBOL(pa_context_subscribe)
  VORN_PULSE_SYMBOL(pa_stream_set_read_callback)
#undef VORN_PULSE_SYMBOL
  return api;
}

bool pulse_available() {
  static const bool available = [] {
    auto loaded = PulseApi::load();
    if (!loaded) return false;
    loaded.value().close();
    return true;
  }();
  return available;
}

void PulseApi::close() {
  if (library == nullptr) return;
  ::dlclose(library);
  library = nullptr;
}

} // namespace vorn::audio
