#include "app/setup_app.h"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <string>
#include <utility>

#include "vorn/core/threads.h"
#include "general/game_detection.h"
#include "general/game_scan_cache.h"
#include "general/shell_diagnostics.h"
#include "general/system_report.h"
#include "general/webview_management.h"
#include "records/breadcrumbs.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/previous_run.h"
#include "crash_report/render_policy.h"
#include "crash_report/renderer_watch.h"
#include "crash_report/session.h"
#include "crash_report/shell_sampler.h"
#include "crash_report/watchdog.h"
#include "desktop/bounds_guard.h"
#include "app/devtools_gate.h"
#include "denoise/seams.h"
#include "desktop/autostart.h"
#include "local_services/seams.h"
#include "media/linux_media/webview_media.h"
#include "media_publish/seams.h"
#include "mini_browser/seams.h"
#include "peerweave/direct/seams.h"
#include "voice/seams.h"
#include "app/crash_startup.h"
#include "app/deep_link.h"
#include "records/desktop_log.h"
#include "app/display_backend.h"
#include "app/global_shortcut.h"
#include "app/handshake_listeners.h"
#include "app/main_window.h"
#include "app/shell_hooks.h"
#include "app/startup_visibility.h"
#include "app/startup_watch.h"
#include "app/voice_keys_entry.h"
#include "desktop/tray.h"
#include "vorn/core/log.h"
#include "vorn/shell/deep_link.h"
#include "vorn/shell/global_shortcut.h"

namespace vorn {

namespace {

constexpr std::string_view kSplashListenerBreadcrumb = "setup: vorn_splash_painted listener registered";

// What every step may use.
struct SetupRun {
  shell::App& app;
  const AppContext& context;
  const SetupInputs& inputs;
};

std::optional<std::filesystem::path> app_data_dir_of(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value();
}

// A task nobody waits for: on the runtime when process entry gave one,
// otherwise on a thread of its own.
void spawn_detached(const TaskSpawner& spawner, std::function<void()> job) {
  if (auto started = core::spawn_task(spawner, "vorn-setup-task", std::move(job)); !started) {
    VORN_WARN(kDesktopLogTarget, "Could not start a start-up task", {"error", started.error()});
  }
}

// Step 2: a process that started while another instance ran, and has since
// become the one that runs the application, claims the session marker.
void promote_second_instance(bool software_rendering) {
  if (!session_state().is_second_instance()) return;
  // A second start keeps its start-up line back until it runs the application.
  append_breadcrumb(startup_breadcrumb(kAppVersion, software_rendering));
  (void)previous_run().promote_second_instance(software_rendering);
}

// Step 16: the sampler's snapshots carry the system report of the moment.
void start_sampler_thread(const shell::App& app, std::string version) {
  start_shell_sampler(app, [app, version = std::move(version)]() -> std::optional<std::string> {
    SystemReportInputs inputs;
    inputs.package_version = version;
    inputs.webview_labels = webview_window_labels(app);
    return shell_diagnostics_pretty(collect_system_report(inputs));
  });
}

// Step 4: init_logging keeps its own once-guard; nothing else starts the log.
void init_desktop_logging(SetupRun& run) {
  DesktopLogSetup setup;
  if (auto dir = run.app.path().app_log_dir()) setup.shell_log_dir = dir.value();
  setup.app_data_dir = app_data_dir_of(run.app);
  setup.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  (void)init_logging(setup, [](const std::filesystem::path& dir) { session_state().note_log_dir(dir); });
  append_breadcrumb("setup: logging initialized");
  // The classification ran before the log existed; the log says it too, so
  // that a killed run reads differently from one that stopped in order.
  if (const auto ended = previous_run().classification()) {
    VORN_INFO(kDesktopLogTarget, "Previous run classified", {"outcome", *ended});
  }
}

void spawn_port_lease_task(SetupRun& run) {
  auto path = port_leases_path(run.app);
  if (!path) return;
  spawn_detached(run.inputs.spawn, [path = *path] { port_lease_task(path); });
}

// Step 9: why GTK runs on XWayland, when it does.
void note_display_backend() {
  auto& flags = startup_backend_flags();
  if (flags.system_frame_on_xwayland.load()) {
    append_breadcrumb("setup: system frame on a Wayland session, GTK on XWayland");
    VORN_INFO(kDesktopLogTarget,
              "System frame on a Wayland session: GTK runs on XWayland so the compositor draws the title bar");
  }
  if (flags.appimage_on_xwayland.load()) {
    append_breadcrumb("setup: AppImage on a Wayland session, GTK on XWayland");
    VORN_INFO(kDesktopLogTarget, "AppImage on a Wayland session: GTK runs on XWayland, as the AppImage always has");
  }
}

// Step 10: process entry switched the numeric format before any thread
// existed (setlocale is not thread-safe); the record needs the log of step 4.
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

// Step 18: the tray library may be missing, and a mismatched one may throw
// inside its construction; the run goes on without a tray either way.
void set_up_tray(const shell::App& app) {
  auto library = load_appindicator_library();
  if (!library) {
    append_breadcrumb("setup: no tray (libayatana-appindicator3 does not load)");
    VORN_WARN(kDesktopLogTarget, "Tray unavailable: the indicator library does not load; continuing without it",
              {"error", library.error()});
    return;
  }
  try {
    auto built = build_tray(app);
    if (built) {
      VORN_INFO(kDesktopLogTarget, "Tray created");
    } else {
      VORN_ERROR(kDesktopLogTarget, "Tray unavailable; continuing without it", {"error", built.error()});
    }
  } catch (...) {
    forget_caught_panic();
    VORN_ERROR(kDesktopLogTarget,
               "Tray init panicked (likely libappindicator missing or a GLib mismatch); continuing without it");
  }
}

// The tray's set-up, once per application, wherever it is asked first.
struct TrayStart {
  std::once_flag once;
};

// The indicator library and its own dependencies are not mapped on the way
// to the window: the tray comes a moment after the main page has shaken
// hands (or when that wait has run out); a close before then sets it up
// first, so the window still hides to it.
void defer_tray(SetupRun& run) { (void)run.app.manage(std::make_shared<TrayStart>()); }

void listen_splash(SetupRun& run, const SplashFlags& flags) {
  listen_splash_painted(run.app, flags);
  append_breadcrumb(kSplashListenerBreadcrumb);
}

// Step 26.
void log_webview_inventory(SetupRun& run) {
  append_breadcrumb(std::string(kSetupInventoryContext) + ": " + webview_inventory_text(webview_window_labels(run.app)));
  shell_webview_inventory(run.app, kSetupInventoryContext);
}

void start_streamdeck(SetupRun& run) {
  start_streamdeck_bridge(run.app);
  append_breadcrumb("setup: streamdeck bridge initialized");
}

void listen_deep_links(SetupRun& run) {
  (void)shell::on_open_url(run.app, [app = run.app](const shell::Event& event) { on_deep_link(app, event); });
  append_breadcrumb("setup: deep-link on_open_url handler registered");
  forward_first_start_link(run.app);
}

// Step 30: only an AppImage registers vorn:// for itself (any APPIMAGE value, also empty).
void register_appimage_scheme(SetupRun& run) {
  if (std::getenv("APPIMAGE") == nullptr) return;
  try {
    core::start_named_thread(kSchemeRegisterThreadName, [app = run.app] { register_deep_link_scheme(app); }).detach();
  } catch (const std::system_error& e) {
    VORN_WARN(kDesktopLogTarget, "Could not start vorn:// registration", {"error", e.what()});
  }
}

void register_reload_shortcut(SetupRun& run) {
  const std::string& shortcut = run.inputs.reload_shortcut;
  auto registered = shell::GlobalShortcuts::register_shortcut(run.app, shortcut, reload_shortcut_handler());
  if (registered) {
    append_breadcrumb("setup: global reload shortcut registered (" + shortcut + ")");
    return;
  }
  VORN_WARN(kDesktopLogTarget,
            "Could not register global reload shortcut (another instance or app may own it); use tray Reload "
            "Window instead",
            {"error", registered.error()}, {"shortcut", shortcut});
  append_breadcrumb("setup: global reload shortcut NOT registered (" + shortcut + "): " + registered.error());
}

// Step 32: the handshake listener and the watchdog share one flag.
// The tray waits for the same handshake, and a moment more so that the
// page's first frames after it are not held up, or for the watchdog's end.
constexpr guint kTrayAfterHandshakeMs = 1000;

gboolean on_tray_due(gpointer data) {
  set_up_tray_once(*static_cast<const shell::App*>(data));
  return G_SOURCE_REMOVE;
}

void arm_frontend_ready_watch(SetupRun& run) {
  auto handshake_received = std::make_shared<std::atomic<bool>>(false);
  listen_frontend_ready(run.app, handshake_received);
  (void)run.app.listen(std::string(kFrontendReadyEvent), [app = run.app](const shell::Event& event) {
    if (event.source_webview != kMainWindowLabel) return;
    app.run_on_main_thread([app] {
      g_timeout_add_full(G_PRIORITY_LOW, kTrayAfterHandshakeMs, on_tray_due, new shell::App(app),
                         [](gpointer data) { delete static_cast<shell::App*>(data); });
    });
  });
  spawn_detached(run.inputs.spawn_blocking, [app = run.app, handshake_received, clock = run.inputs.clock] {
    frontend_ready_watchdog(app, handshake_received, *clock);
    app.run_on_main_thread([app] { set_up_tray_once(app); });
  });
}

void spawn_obs_ingest_task(SetupRun& run) {
  // The task waits a few seconds before it looks at the settings: a blocking thread.
  spawn_detached(run.inputs.spawn_blocking, [app = run.app] { obs_ingest_startup_task(app); });
}

} // namespace

void set_up_tray_once(const shell::App& app) {
  auto* start = app.try_state<TrayStart>();
  if (start == nullptr) return;  // no set-up ran: no tray to make
  std::call_once(start->once, [&app] { set_up_tray(app); });
}

std::string webview_inventory_text(const std::vector<std::string>& labels) {
  std::string text = std::to_string(labels.size()) + " webview(s) [";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) text += ", ";
    text += "\"" + labels[i] + "\"";
  }
  return text + "]";
}

void refresh_autostart_registration(const shell::App& app) {
  auto enabled = autostart_is_enabled(app);
  if (!enabled) {
    VORN_WARN(kDesktopLogTarget, "Could not query autostart registration", {"error", enabled.error()});
    return;
  }
  if (!enabled.value()) return;
  if (auto disabled = autostart_disable(app); !disabled) {
    VORN_WARN(kDesktopLogTarget, "Could not refresh autostart registration (disable)", {"error", disabled.error()});
    return;
  }
  if (auto reenabled = autostart_enable(app); !reenabled) {
    VORN_WARN(kDesktopLogTarget, "Could not refresh autostart registration (enable)", {"error", reenabled.error()});
    return;
  }
  append_breadcrumb("setup: autostart registration refreshed with launch args");
}

void register_deep_link_scheme(const shell::App& app) {
  auto registered = register_deep_link_schemes(app);
  if (registered) {
    append_breadcrumb("deep-link: vorn:// registered for this AppImage");
  } else {
    VORN_WARN(kDesktopLogTarget, "Could not register vorn:// for this AppImage", {"error", registered.error()});
  }
}

shell::Result<void> setup_app(shell::App& app, const AppContext& context, const SetupInputs& inputs) {
  SetupRun run{app, context, inputs};
  // Step 1, the numeric locale, is taken by process entry before GTK's and
  // the web engine's threads exist; its record is written at step 10.
  promote_second_instance(inputs.software_rendering);
  nvidia_render_policy().apply_nvidia_gpu_policy();
  init_desktop_logging(run);
  start_attenuation(app);
  install_x11_key_reader_thread_entry();
  process_devtools_gate().init(app_data_dir_of(app));
  start_startup_cleanup(app, context.package.name);
  spawn_port_lease_task(run);
  note_display_backend();
  note_numeric_locale(run);
  if (auto made = make_main_window(run); !made) return made;
  enable_linux_media_capture(app);
  watch_browser_focus_clicks(app);
  start_renderer_watch(app);
  start_main_thread_watchdog(app);
  start_sampler_thread(app, context.config.version);
  finish_deferred_uninstall(app);
  defer_tray(run);
  set_main_window_icon(app, context.default_window_icon);
  refresh_autostart_registration(app);
  const SplashFlags flags =
      apply_start_visibility(app, process_start_visibility_inputs(app, inputs.collapse_restart_window));
  listen_splash(run, flags);
  // The 1.5 s fallback is a one-shot timer on the main loop.
  arm_splash_fallback(app, flags);
  schedule_bounds_guard(app, inputs.spawn_blocking, inputs.clock);
  close_hud_windows(app);
  log_webview_inventory(run);
  release_game_scan_cache(game_scan_cache());
  start_streamdeck(run);
  listen_deep_links(run);
  register_appimage_scheme(run);
  register_reload_shortcut(run);
  arm_frontend_ready_watch(run);
  spawn_obs_ingest_task(run);
  // Step 34: the listeners and tasks now hold the shared flags alone.
  return {};
}

} // namespace vorn
