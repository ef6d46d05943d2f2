#pragma once

// The user's quit (the tray's "Quit Vorn", or closing the main window when
// closing quits): the next start learns the exit was wanted, the web interface
// gets 750 ms to save its state, the windows go, and the process ends no later
// than 3 s after the quit began whatever else happens.
//
// Thread-safety: may be called from any thread; it returns at once and does
// its waiting on two threads of its own.

#include <chrono>
#include <functional>
#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kUserQuitIntent = "user-quit";
inline constexpr std::string_view kPrepareQuitEvent = "vorn-prepare-quit";
inline constexpr std::chrono::milliseconds kQuitGracePeriod{750};
inline constexpr std::chrono::seconds kQuitDeadline{3};

// What the quit does besides the shell's own calls; the defaults are the
// product's (the session marker, the subsystems' window teardown, the process exit).
struct UserQuitSteps {
  std::function<void(std::string_view intent)> mark_exit_intent;
  // Runs on the teardown thread, before the shell is asked to exit.
  std::function<void(const shell::App&)> close_windows;
  // The hard deadline: ends the process with status 0.
  std::function<void()> end_process;
  std::chrono::milliseconds grace = kQuitGracePeriod;
  std::chrono::milliseconds deadline = kQuitDeadline;
};

[[nodiscard]] UserQuitSteps default_user_quit_steps();
// The quit a SIGTERM asks for: the same steps, but no exit intent (the
// signal's own record tells the next start why the run ended), and past the
// deadline the signal's default action ends the process, as it did before
// the quit was tried.
[[nodiscard]] UserQuitSteps termination_quit_steps();

void quit_from_user(const shell::App& app);
void quit_from_user(const shell::App& app, const UserQuitSteps& steps);

} // namespace vorn
