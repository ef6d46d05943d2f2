/*
 * Forwards the setup hook's crash steps to the process-wide crash records and to the threads that
 * watch and sample the run. The calls are thin; two carry logic: the promotion acts only when the
 * second-instance flag was set, and the sampler gets a callback that builds the diagnostics text
 * when it is called.
 */
#include "lib/setup_crash_steps.h"

#include <optional>
#include <utility>

#include "commands/shell_diagnostics.h"
#include "commands/system_report.h"
#include "commands/webview_management.h"
#include "crash_report/breadcrumbs.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/previous_run.h"
#include "crash_report/render_policy.h"
#include "crash_report/renderer_watch.h"
#include "crash_report/session.h"
#include "crash_report/shell_sampler.h"
#include "crash_report/watchdog.h"

namespace vorn {

namespace {

std::optional<std::string> shell_diagnostics_text(const shell::App& app, const std::string& version) {
  SystemReportInputs inputs;
  inputs.package_version = version;
  inputs.webview_labels = webview_window_labels(app);
  return shell_diagnostics_pretty(collect_system_report(inputs));
}

} // namespace

void promote_second_instance(bool software_rendering) {
  // Taking the flag decides everything: without it no breadcrumb is left and no session begins
  // here.
  if (!session_state().take_second_instance()) return;
  append_breadcrumb("promoted to primary: reached setup, claiming the session marker");
  previous_run().begin_session(software_rendering, std::nullopt);
}

void apply_gpu_policy() { nvidia_render_policy().apply_nvidia_gpu_policy(); }

void bind_log_directory(const std::filesystem::path& dir) { session_state().note_log_dir(dir); }

void discard_caught_panic() { forget_caught_panic(); }

bool launched_at_login() { return is_autostart_launch(); }

void start_main_renderer_watch(const shell::App& app) { start_renderer_watch(app); }

void start_main_watchdog(const shell::App& app) { start_main_thread_watchdog(app); }

void start_sampler_thread(const shell::App& app, std::string version) {
  // The handle and the version are captured by value, since the sampler's thread outlives this
  // call.
  start_shell_sampler(app, [app, version = std::move(version)] { return shell_diagnostics_text(app, version); });
}

} // namespace vorn
