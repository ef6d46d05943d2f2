#pragma once

// Shared by the forwarders that stand in for a library the host calls but does
// not need at start (libsrtp2 and libavcodec for the WebRTC kit, libcurl): the
// library is opened on the first call and each forwarder looks its target up
// once. It joins the global scope (RTLD_GLOBAL), as it did when linked.
//
// A library that cannot be opened, or lacks a function, never ends the
// process: that forwarder returns its function's own failure (a null handle,
// an error code; nothing for a function without a result), the loader's reason
// goes to stderr and the desktop log once per library, and `failure()` keeps
// it for the caller that tells the user why the call, the share or the
// download did not start. The
// one exception is a library the process cannot do without (`required` below).
//
// Thread-safety: any thread; the first opener runs, concurrent ones wait.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "vorn/core/log.h"

namespace vorn::core::on_demand {

class Library {
public:
  // `user` names what needs the library in the reason ("the H.264 decoder").
  Library(const char* user, const char* soname) noexcept : user_(user), soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The open library, or null when it cannot be opened (tried once).
  void* handle() {
    std::call_once(opened_, [this] {
      handle_ = dlopen(soname_, RTLD_NOW | RTLD_GLOBAL);
      if (handle_ == nullptr) note_failure(soname_);
    });
    return handle_;
  }

  // `name` of `version` (any version when null) in the library and its own
  // dependencies, never in this executable; null when the library or the
  // function is missing.
  void* find(const char* name, const char* version) {
    void* library = handle();
    if (library == nullptr) return nullptr;
    void* found = version ? dlvsym(library, name, version) : dlsym(library, name);
    if (found == nullptr) note_failure(name);
    return found;
  }

  // Opens the library now; false when it cannot be opened.
  bool load() { return handle() != nullptr; }

  // "{user} needs {what}: {loader's reason}" for the first thing found
  // missing; empty while nothing is.
  [[nodiscard]] std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // failure() as a C string for a forwarder whose function answers with a
  // message (an error's text): it lives as long as the library object and
  // never changes once set; `otherwise` while nothing is missing.
  [[nodiscard]] const char* failure_text(const char* otherwise) const {
    std::lock_guard lock(mutex_);
    return failure_.empty() ? otherwise : failure_.c_str();
  }

private:
  void note_failure(const char* what) {
    const char* reason = dlerror();
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return;
    failure_ = std::string(user_) + " needs " + what + ": " + (reason ? reason : "not found");
    std::fprintf(stderr, "vorn: %s\n", failure_.c_str());
    // And into the desktop log, where a report of the failed call finds it.
    VORN_ERROR("vorn_desktop", "A library opened on first use is missing", {"reason", failure_});
  }

  const char* user_;
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  mutable std::mutex mutex_;
  std::string failure_;
};

// `text`, followed by ": " and `reason` when there is one: how a call that
// failed for want of a library says so.
[[nodiscard]] inline std::string with_reason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// What a forwarder returns when its function cannot be reached and its library
// has no error value for it: null for a pointer, a zeroed value otherwise (an
// empty cookie, a count of 0, false), nothing for a function without a result.
template <class Result>
Result no_result() noexcept {
  if constexpr (!std::is_void_v<Result>) return Result{};
}

// For a library the process cannot do without (OpenSSL: every TLS session,
// hash and signature) but need not open at start: `name`'s address, or, when
// the library or the function is missing, the process ends as the loader
// would have ended it at start, with its reason on stderr and status 127. No
// generic value could stand in for such a function's failure (0 from
// CRYPTO_memcmp means "equal").
inline void* required(Library& library, const char* name) {
  void* found = library.find(name, nullptr);
  if (found == nullptr) std::_Exit(127);
  return found;
}

} // namespace vorn::core::on_demand

// Defines `name` with C linkage, forwarding to the function of that name in
// `library` (an on_demand::Library); `failed` is what it returns when the
// function cannot be reached (`void()` for a function without a result).
#define VORN_ON_DEMAND(library, version, failed, result, name, params, args)                  \
  extern "C" result name params {                                                             \
    static auto* const target = reinterpret_cast<result(*) params>((library).find(#name, version)); \
    if (target == nullptr) return failed;                                                     \
    return target args;                                                                       \
  }

// The resolver for the trampolines vorn-core/on_demand_trampolines.cmake
// generated with `prefix` (a function's first call lands here with its index):
// finds the function in the library `soname`, which `user` needs, and puts it
// in the function's slot for every later call.
#define VORN_ON_DEMAND_TRAMPOLINES(prefix, user, soname)                                        \
  extern "C" void* prefix##_slots[];                                                            \
  extern "C" const char* const prefix##_names[];                                                \
  extern "C" [[gnu::visibility("hidden")]] void* prefix##_resolve(unsigned index) {             \
    static vorn::core::on_demand::Library library(user, soname);                                \
    void* const target = vorn::core::on_demand::required(library, prefix##_names[index]);        \
    __atomic_store_n(&prefix##_slots[index], target, __ATOMIC_RELEASE);                         \
    return target;                                                                              \
  }
