#pragma once

// Waiting for a folder to empty (a mount detached and its folder removed, a
// backup deleted), woken by the kernel's notice of each entry leaving it
// rather than by polling on a timer.
//
// Thread: any; each call watches on its own.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace vorn::testing {

// Whether `dir` is empty (or gone), waiting for its last entry to leave. The
// guard only keeps a fault from hanging the test: past it, false.
inline bool folder_empties(const std::filesystem::path& dir,
                           std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  const auto is_empty = [&] {
    std::error_code error;
    const bool empty = std::filesystem::is_empty(dir, error);
    return empty || error == std::errc::no_such_file_or_directory;
  };
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return is_empty();
  // Watched before the first look, so no leaving entry goes unseen.
  if (::inotify_add_watch(watch, dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR) < 0) {
    ::close(watch);
    return is_empty();
  }
  const auto end = std::chrono::steady_clock::now() + guard;
  bool empty = is_empty();
  while (!empty) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    empty = is_empty();
  }
  ::close(watch);
  return empty;
}

} // namespace vorn::testing
