#pragma once

// Marks a function that a signal handler runs. Such functions are built
// without AddressSanitizer's hooks: before each call that does not return,
// that build asks glibc for the thread's stack bounds, which takes a lock
// inside pthread_getattr_np; a signal that arrives while the main thread is in
// that same call (WebKit's start-up makes it) would then wait on the lock it
// interrupted, and the process would never end.
#define VORN_SIGNAL_PATH __attribute__((no_sanitize_address))
