#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Marks a function that a signal handler runs. Such functions are built
// without AddressSanitizer's hooks: before each call that does not return,
// that build asks glibc for the thread's stack bounds, which takes a lock
// inside pthread_getattr_np; a signal that arrives while the main thread is in
// that same call (WebKit's start-up makes it) would then wait on the lock it
// interrupted, and the process would never end.
#define VORN_SIGNAL_PATH __attribute__((no_sanitize_address))

namespace vorn {

// Writes all of `data`, again after short and interrupted writes; stops at an
// error or a write that takes nothing. Async-signal-safe.
VORN_SIGNAL_PATH inline void signal_safe_write_all(int fd, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace vorn
