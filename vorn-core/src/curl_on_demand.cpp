// libcurl loaded by the first transfer, not at start.
//
// Debian's libcurl links the protocols it can speak; LDAP (with lber and
// SASL), RTMP and SSH bring five shared objects that nothing else in the host
// uses, which the dynamic loader would map and relocate at every start, for
// downloads, update checks and list fetches that come later if at all. The ten functions the host calls are defined here and forward to
// libcurl.so.4, opened on the first call (normally curl_global_init, through
// ensure_curl_initialised).
//
// curl_easy_setopt and curl_easy_getinfo are variadic. A setopt option's
// number carries the type of its argument (curl's CURLOPTTYPE_* ranges), so
// the forwarder reads the argument as that type and passes it on; getinfo's
// argument is always a pointer to where the answer goes.

// The header otherwise turns the two variadic names into checking macros,
// which would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "HTTP";

void* library() {
  static void* const handle = vorn::core::on_demand::open_library(kUser, "libcurl.so.4");
  return handle;
}

template <class Function>
Function* target(const char* name) {
  return vorn::core::on_demand::find<Function>(library(), kUser, name, nullptr);
}

using SetOption = CURLcode(CURL*, CURLoption, ...);
using GetInfo = CURLcode(CURL*, CURLINFO, ...);
using CurlFunction = void (*)();

} // namespace

// libcurl versions its symbols per TLS back end; whichever libcurl.so.4 is
// installed defines one version of each, which is the one to take.
#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library, kUser, nullptr, result, name, params, args)

VORN_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
VORN_FORWARD(CURL*, curl_easy_init, (void), ())
VORN_FORWARD(CURLcode, curl_easy_perform, (CURL * handle), (handle))
VORN_FORWARD(void, curl_easy_reset, (CURL * handle), (handle))
VORN_FORWARD(void, curl_easy_cleanup, (CURL * handle), (handle))
VORN_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
VORN_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
VORN_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list))

#undef VORN_FORWARD

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static auto* const set = target<SetOption>("curl_easy_setopt");
  va_list arguments;
  va_start(arguments, option);
  CURLcode code = CURLE_UNKNOWN_OPTION;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = set(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = set(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = set(handle, option, va_arg(arguments, CurlFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = set(handle, option, va_arg(arguments, curl_off_t));
  } else if (option < CURLOPTTYPE_BLOB + 10000) {
    code = set(handle, option, va_arg(arguments, curl_blob*));
  }
  // Past the last range there is no argument type to read, and curl refuses
  // such a number too.
  va_end(arguments);
  return code;
}

extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static auto* const get = target<GetInfo>("curl_easy_getinfo");
  va_list arguments;
  va_start(arguments, info);
  void* answer = va_arg(arguments, void*);
  va_end(arguments);
  return get(handle, info, answer);
}
