#include "app/crash_startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/breadcrumbs.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/previous_run.h"
#include "crash_report/session.h"

namespace vorn {

std::string startup_breadcrumb(std::string_view version, bool software_rendering) {
  return "=== STARTUP === version=" + std::string(version) +
         " software_rendering=" + (software_rendering ? "true" : "false");
}

CollapseRestartWindow arm_crash_capture(std::string_view version, bool software_rendering) {
  install_panic_hook();
  previous_run().classify_previous_run(software_rendering);
  const CollapseRestartWindow collapse = nvidia_render_policy().collapse_restart_window();
  install_fatal_signal_handler();
  // The breadcrumbs are the running instance's while another one runs: a start
  // that will hand itself over writes its start-up line only once it is
  // promoted to run the application.
  if (!session_state().is_second_instance()) append_breadcrumb(startup_breadcrumb(version, software_rendering));
  return collapse;
}

void note_run_event(const shell::App& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::exit) {
    session_state().note_clean_exit();
    return;
  }
  std::vector<std::string> labels;
  for (const auto& window : app.windows()) labels.push_back(window.label());
  session_state().note_exit_requested(event.code, labels);
}

void fatal_error(const std::string& message, std::source_location where) {
  PanicInfo info;
  info.location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                  std::to_string(where.column());
  info.payload = message;
  info.thread_name = current_thread_name();
  panic_hook(info);
  const std::string line = "[vorn] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Not exit(): other threads are running and static destructors must not race them.
  std::_Exit(kFatalExitStatus);
}

} // namespace vorn
