#pragma once

// Process entry of the desktop host. run() fixes the process environment for
// the display server and the web engine while the process still has a single
// thread, hands crash capture its start-up duties, assembles the window shell
// (studio scheme, plugins, managed state, hooks, command dispatcher), builds
// the compiled-in application context on a thread with an 8 MiB stack, and
// gives the main thread to the event loop. It returns only by ending the
// process.
//
// Thread-safety: called once, by main(), on the main thread.

#include <optional>
#include <string>

namespace vorn {

[[noreturn]] void run(int argc, char** argv);

// Takes the user's locale from the environment (as GTK would at its start)
// except for the numeric format, which is "C" so that numbers read and
// written as text never depend on the user's locale; then keeps GTK from
// setting the locale again. Returns the numeric locale it replaced, when it
// was neither "C" nor "POSIX". Must run before any other thread exists:
// setlocale is not thread-safe.
std::optional<std::string> fix_numeric_locale();

} // namespace vorn
