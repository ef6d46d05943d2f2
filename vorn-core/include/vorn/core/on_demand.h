#pragma once

// Shared by the forwarders that stand in for a library the host calls but does
// not need at start (libsrtp2 for the WebRTC kit, libcurl): the library is
// opened on the first call and each forwarder looks its target up once. It
// joins the global scope (RTLD_GLOBAL), as it did when linked.
// A library that cannot be opened, or lacks a function, stops the process with
// the loader's reason on stderr, as the dynamic loader did at start when the
// library was linked the ordinary way.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::core::on_demand {

[[noreturn]] inline void missing(const char* user, const char* what) {
  std::fprintf(stderr, "vorn: %s needs %s: %s\n", user, what, dlerror());
  std::abort();
}

inline void* open_library(const char* user, const char* soname) {
  void* opened = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  if (opened == nullptr) missing(user, soname);
  return opened;
}

// `name` of `version` (any version when null) in `library` and its own
// dependencies, never in this executable.
template <class Function>
Function* find(void* library, const char* user, const char* name, const char* version) {
  void* found = version ? dlvsym(library, name, version) : dlsym(library, name);
  if (found == nullptr) missing(user, name);
  return reinterpret_cast<Function*>(found);
}

} // namespace vorn::core::on_demand

// Defines `name` with C linkage, forwarding to the one `library()` holds.
#define VORN_ON_DEMAND(library, user, version, result, name, params, args)                                      \
  extern "C" result name params {                                                                               \
    static auto* const target = ::vorn::core::on_demand::find<result params>(library(), user, #name, version);  \
    return target args;                                                                                         \
  }
