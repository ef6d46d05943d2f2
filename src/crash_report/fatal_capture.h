#pragma once

// Traces left on disk when the host dies or is asked to die:
// - a panic hook (our terminate handler: an uncaught exception is a panic)
//   that writes a breadcrumb and the panic file `.vorn-panic.txt`;
// - handlers for the fatal signals that write the same panic file from inside
//   the handler, and for the termination signals that append a breadcrumb line
//   (and, for SIGTERM, leave `.vorn-exit-signal` so the next start can tell a
//   logout or shutdown from a crash); once the application runs, a SIGTERM
//   then asks for the orderly quit instead of ending the process there;
// - a handler for the private sample signal (SIGRTMIN + 4) that writes the
//   main thread's instruction pointer and a raw stack trace to
//   `.vorn-mainthread-sample.txt`.
//
// Everything the handlers need (paths, the session line, the module table) is
// prepared before they are armed; the handlers format into fixed stack buffers
// and use only async-signal-safe calls (time, open, write, close, rename,
// sigaction, sigprocmask, raise, _exit; for the breadcrumb line also flock,
// fstat, stat and poll, see append_breadcrumb_line_from_handler). Arming
// happens once, on the main thread, at process entry.

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crash_report/session.h"

namespace vorn {

inline constexpr const char* kPanicFileName = ".vorn-panic.txt";
inline constexpr const char* kMainThreadSampleFileName = ".vorn-mainthread-sample.txt";
// One record "<session id>\n<unix seconds>\nSIGTERM" per termination request.
inline constexpr const char* kExitSignalFileName = ".vorn-exit-signal";

inline constexpr std::size_t kCapturePathBytes = 512;
inline constexpr std::size_t kSessionLineBytes = 96;
inline constexpr std::size_t kModuleNameBytes = 200;
inline constexpr std::size_t kMaxModules = 256;
inline constexpr std::size_t kSignalDescriptionBytes = 320;
inline constexpr std::size_t kPanicImageBytes = 512;
inline constexpr std::size_t kTerminationLineBytes = 256;
inline constexpr std::size_t kSampleBytes = 1600;
inline constexpr int kSampleSignalOffset = 4;

// What a panic reports: where, what, on which thread.
struct PanicInfo {
  std::string location;                // "file:line:column"
  std::optional<std::string> payload;  // absent for a payload that is not a string
  std::string thread_name;
};

// "panic at {location} on thread '{thread}': {payload or "panic"}".
[[nodiscard]] std::string format_panic_message(const PanicInfo& info);

// The calling thread's name: its own name, or "main" / "unnamed" when it has
// none of its own.
[[nodiscard]] std::string current_thread_name();

// Installs our terminate handler in front of the one in force; `session`
// supplies the data directory, the session id and the clean-exit flag and must
// outlive the process. Main thread, once.
void install_panic_hook(SessionState& session = session_state());

// The panic hook's own work; the terminate handler calls it before handing on.
void panic_hook(const PanicInfo& info);

// After a survived panic: removes the panic file, clears the recorded flag.
void forget_caught_panic();

// Arms the signal handlers for `session`'s data directory and session id.
// Returns false when nothing was armed (no directory, a path over 511 bytes,
// a session line over 96 bytes). Main thread, once.
bool install_fatal_signal_handler(SessionState& session = session_state());

// Rebuilds the table of loaded objects the handlers name addresses with, when
// objects were loaded or unloaded since it was last built (tables are kept for
// the process, so an unchanged set costs no memory).
void refresh_module_table();
// Same, but only once the handlers are armed.
void refresh_module_table_if_armed();

// The main thread and the sample signal, for the watchdog's stack sample;
// absent until armed.
struct SampleTarget {
  pthread_t main_thread;
  int signal;
};
[[nodiscard]] std::optional<SampleTarget> main_thread_sample_target();

// From now on a SIGTERM, once recorded, runs `quit` on a thread of its own
// instead of ending the process in the handler. `quit` must end the process,
// through end_by_termination_signal when nothing else ends it first. A second
// SIGTERM takes the signal's default action at once. False when nothing was
// routed (handlers not armed, already routed, no pipe or thread): SIGTERM
// then ends the process as before. Any thread, once.
bool route_sigterm_to_quit(std::function<void()> quit);

// Ends the process as an unhandled SIGTERM does (the signal's record was
// written when it came).
[[noreturn]] void end_by_termination_signal();

// Whether the panic hook wrote a panic file that was not forgotten since.
[[nodiscard]] bool panic_recorded();

// The texts the handlers write, exposed for tests and the report.
[[nodiscard]] const char* fatal_signal_text(int sig);
[[nodiscard]] const char* termination_signal_text(int sig);

} // namespace vorn
