#pragma once

// Every thread this test process starts, counted as it is created: a test
// that bounds the threads a server ever starts reads it before and after,
// which no figure of /proc can give (a thread that came and went between two
// readings of /proc/self/task leaves no trace there).
//
// Link thread_starts.cpp into the test binary: it stands in front of the C
// library's pthread_create (which std::thread, GLib and the WebRTC kit all
// use) and counts each thread it made.

#include <cstddef>

namespace vorn::testing {

[[nodiscard]] std::size_t process_thread_starts();

} // namespace vorn::testing
