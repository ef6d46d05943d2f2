// libcurl loaded by the first transfer, not at start.
//
// Debian's libcurl links the protocols it can speak; LDAP (with lber and
// SASL), RTMP and SSH bring five shared objects that nothing else in the host
// uses, which the dynamic loader would map and relocate at every start, for
// downloads, update checks and list fetches that come later if at all. The ten functions the host calls are defined here and forward to
// libcurl.so.4, opened on the first call (normally curl_global_init, through
// ensure_curl_initialised). Without libcurl.so.4 each returns its own failure
// (curl_global_init CURLE_FAILED_INIT, curl_easy_init null), so a download says
// why it cannot start and the rest of the host goes on.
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
#include <string>

#include "vorn/core/curl_init.h"

#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "HTTP";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library curl(kUser, "libcurl.so.4");
  return curl;
}

template <class Function>
Function* target(const char* name) {
  return reinterpret_cast<Function*>(library().find(name, nullptr));
}

using SetOption = CURLcode(CURL*, CURLoption, ...);
using GetInfo = CURLcode(CURL*, CURLINFO, ...);
using CurlFunction = void (*)();

} // namespace

// libcurl versions its symbols per TLS back end; whichever libcurl.so.4 is
// installed defines one version of each, which is the one to take.
#define VORN_FORWARD(failed, result, name, params, args) \
  VORN_ON_DEMAND(library(), nullptr, failed, result, name, params, args)

VORN_FORWARD(CURLE_FAILED_INIT, CURLcode, curl_global_init, (long flags), (flags))
VORN_FORWARD(nullptr, CURL*, curl_easy_init, (void), ())
VORN_FORWARD(CURLE_FAILED_INIT, CURLcode, curl_easy_perform, (CURL * handle), (handle))
VORN_FORWARD(void(), void, curl_easy_reset, (CURL * handle), (handle))
VORN_FORWARD(void(), void, curl_easy_cleanup, (CURL * handle), (handle))
VORN_FORWARD("the HTTP client's library is missing", const char*, curl_easy_strerror, (CURLcode code), (code))
VORN_FORWARD(nullptr, curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
VORN_FORWARD(void(), void, curl_slist_free_all, (curl_slist * list), (list))

#undef VORN_FORWARD

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static auto* const set = target<SetOption>("curl_easy_setopt");
  if (set == nullptr) return CURLE_FAILED_INIT;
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
  if (get == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* answer = va_arg(arguments, void*);
  va_end(arguments);
  return get(handle, info, answer);
}

std::string vorn::core::curl_unavailable_reason() { return library().failure(); }
