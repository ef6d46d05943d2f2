#include "lib/setup_app.h"

#include "crash_report/breadcrumbs.h"
#include "lib/desktop_log.h"
#include "lib/main_window.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// What every step may use.
struct SetupRun {
  shell::App& app;
  const AppContext& context;
  const SetupInputs& inputs;
};

// --- Steps of subsystems not in this build yet: each is the place where its
// --- step goes, called in sequence order so the order is fixed here.

// Claims the session marker when this process was a second instance at start.
void promote_second_instance(SetupRun&) {}
// Records the NVIDIA rendering decision of this run.
void apply_gpu_policy(SetupRun&) {}
// Starts the desktop log, once per process.
void init_desktop_logging(SetupRun&) {}
// Restores other applications' volumes when an earlier run left its journal.
void start_attenuation_worker(SetupRun&) {}
void init_devtools(SetupRun&) {}
// Removes files earlier runs left behind, on a thread of its own.
void start_startup_cleanup_thread(SetupRun&) {}
void spawn_port_lease_task(SetupRun&) {}
// Notes why GTK runs on XWayland, when it does.
void note_display_backend(SetupRun&) {}
void enable_media_capture(SetupRun&) {}
void watch_focus_clicks(SetupRun&) {}
void start_renderer_watch(SetupRun&) {}
void start_main_thread_watchdog(SetupRun&) {}
void start_shell_sampler(SetupRun&) {}
void finish_deferred_uninstall(SetupRun&) {}
void set_up_tray(SetupRun&) {}
void set_main_window_icon(SetupRun&) {}
void refresh_autostart(SetupRun&) {}
void schedule_bounds_guard(SetupRun&) {}
void close_hud_windows(SetupRun&) {}
void log_webview_inventory(SetupRun&) {}
void clear_running_games_cache(SetupRun&) {}
void start_streamdeck_bridge(SetupRun&) {}
void listen_deep_links(SetupRun&) {}
// Registers vorn:// with the desktop from an AppImage, on its own thread.
void register_appimage_scheme(SetupRun&) {}
void register_reload_shortcut(SetupRun&) {}
// The frontend-ready listener and its 20 s watchdog.
void listen_frontend_ready(SetupRun&) {}
void spawn_obs_ingest_task(SetupRun&) {}

// Whether the main window starts hidden and stays hidden (autostart with
// start-minimized, restart after an engine collapse). Until that decision
// exists every start shows the window after the splash.
[[nodiscard]] SplashFlags decide_start_visibility(SetupRun&) { return SplashFlags{}; }

// --- Steps built here.

// Process entry switched the numeric format before any thread existed; the
// record can only be written now that logging is set up.
void note_numeric_locale(SetupRun& run) {
  if (!run.inputs.previous_numeric_locale) return;
  VORN_INFO(kDesktopLogTarget, "number format set to C", {"previous", *run.inputs.previous_numeric_locale});
}

[[nodiscard]] shell::Result<void> make_main_window(SetupRun& run) {
  auto window = create_main_window(run.app, run.context.config, run.inputs.launch_frame);
  if (!window) return shell::make_error(window.error());
  append_breadcrumb("setup: main window created with auth popup allowlist");
  return {};
}

void listen_splash(SetupRun& run, const SplashFlags& flags) {
  listen_splash_painted(run.app, flags);
  append_breadcrumb("setup: vorn_splash_painted listener registered");
}

} // namespace

shell::Result<void> setup_app(shell::App& app, const AppContext& context, const SetupInputs& inputs) {
  SetupRun run{app, context, inputs};
  // The numeric locale (the first step) is fixed by process entry, before
  // GTK's and the web engine's threads exist: setlocale is not thread-safe.
  promote_second_instance(run);
  apply_gpu_policy(run);
  init_desktop_logging(run);
  start_attenuation_worker(run);
  init_devtools(run);
  start_startup_cleanup_thread(run);
  spawn_port_lease_task(run);
  note_display_backend(run);
  note_numeric_locale(run);
  if (auto made = make_main_window(run); !made) return made;
  enable_media_capture(run);
  watch_focus_clicks(run);
  start_renderer_watch(run);
  start_main_thread_watchdog(run);
  start_shell_sampler(run);
  finish_deferred_uninstall(run);
  set_up_tray(run);
  set_main_window_icon(run);
  refresh_autostart(run);
  const SplashFlags flags = decide_start_visibility(run);
  listen_splash(run, flags);
  arm_splash_fallback(app, flags);
  schedule_bounds_guard(run);
  close_hud_windows(run);
  log_webview_inventory(run);
  clear_running_games_cache(run);
  start_streamdeck_bridge(run);
  listen_deep_links(run);
  register_appimage_scheme(run);
  register_reload_shortcut(run);
  listen_frontend_ready(run);
  spawn_obs_ingest_task(run);
  return {};
}

} // namespace vorn
