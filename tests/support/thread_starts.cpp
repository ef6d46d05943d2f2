#include "thread_starts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

std::atomic<std::size_t> started{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

} // namespace

// The executable's definition comes first for every library that calls it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int result = next(thread, attr, start, arg);
  if (result == 0) started.fetch_add(1);
  return result;
}

namespace vorn::testing {

std::size_t process_thread_starts() { return started.load(); }

} // namespace vorn::testing
