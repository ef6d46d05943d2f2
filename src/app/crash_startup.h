#pragma once

// Crash capture's duties at process entry, in their order: the panic hook,
// the classification of the previous run, the collapse-restart window state,
// the fatal-signal handlers and the start-up breadcrumb. Plus the one way a
// start-up step ends the process on a fatal error.
//
// Thread-safety: main thread, at process entry (the run-event handler: main
// thread, at the end of the run).

#include <source_location>
#include <string>
#include <string_view>

#include "crash_report/render_policy.h"
#include "vorn/shell/app.h"

namespace vorn {

// A fatal start-up error ends the process with the status of an unhandled panic.
inline constexpr int kFatalExitStatus = 101;

// "=== STARTUP === version=<version> software_rendering=<true|false>"
[[nodiscard]] std::string startup_breadcrumb(std::string_view version, bool software_rendering);

// Arms crash capture and writes the start-up breadcrumb (not while another
// instance runs: the setup hook writes it if this start is promoted); returns
// the collapse-restart window state read for this run.
[[nodiscard]] CollapseRestartWindow arm_crash_capture(std::string_view version, bool software_rendering);

// The run-event handler: the session marker learns how the run ends, first
// the exit request with its code and the windows still open, then the
// orderly exit itself (which deletes the marker of a clean, intended exit).
// Main thread, called by the shell.
void note_run_event(const shell::App& app, const shell::RunEvent& event);

// Records `message` as this run's panic (for the next start), writes it to
// standard error as one "[vorn] ..." line and ends the process.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

} // namespace vorn
