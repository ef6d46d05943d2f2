#include "desktop/user_quit.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vorn/core/threads.h"
#include "app_context/app_config.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/session.h"
#include "media_windows/seams.h"
#include "media_windows/studio.h"
#include "media_windows/theater_window.h"
#include "mini_browser/seams.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

void close_quitting_windows(const shell::App& app) {
  close_twitch_windows(app);
  mini_browser_page_load_hook(app);
  close_popout_windows(app);
  app.run_on_main_thread([app] {
    if (auto studio = app.window(kStudioLabel)) (void)studio->close();
  });
}

} // namespace

UserQuitSteps default_user_quit_steps() {
  UserQuitSteps steps;
  steps.mark_exit_intent = [](std::string_view intent) { session_state().mark_exit_intent(intent); };
  steps.close_windows = close_quitting_windows;
  // The deadline fires on a side thread while the main thread may still run:
  // static destructors must not run under it, so the process ends with
  // _exit after writing out what an ordinary exit would.
  steps.end_process = [] {
    session_state().note_clean_exit();
    core::process_logger().flush();
    ::_exit(0);
  };
  return steps;
}

UserQuitSteps termination_quit_steps() {
  UserQuitSteps steps = default_user_quit_steps();
  steps.mark_exit_intent = nullptr;
  steps.end_process = [] {
    core::process_logger().flush();
    end_by_termination_signal();
  };
  return steps;
}

void quit_from_user(const shell::App& app) { quit_from_user(app, default_user_quit_steps()); }

void quit_from_user(const shell::App& app, const UserQuitSteps& steps) {
  if (steps.mark_exit_intent) steps.mark_exit_intent(kUserQuitIntent);
  (void)app.emit_to(kMainWindowLabel, kPrepareQuitEvent);
  core::start_named_thread("vorn-quit-deadline", [steps] {
    std::this_thread::sleep_for(steps.deadline);
    if (steps.end_process) steps.end_process();
  }).detach();
  core::start_named_thread("vorn-quit-grace", [app, steps] {
    std::this_thread::sleep_for(steps.grace);
    if (steps.close_windows) steps.close_windows(app);
    // The shell's exit is a request to a running loop; it cannot fail to be queued.
    app.exit(0);
  }).detach();
}

} // namespace vorn
