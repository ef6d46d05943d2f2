#include "app/run.h"


#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>
#include <gtk/gtk.h>

#include <vorn/shell/resources.h>

#include "vorn/core/files.h"
#include "app_context/app_config.h"
#include "app_context/asset_serving.h"
#include "app_context/embedded_assets.h"
#include "app_context/access_table.h"
#include "bridge/command_bodies.h"
#include "peerweave/tor/commands.h"
#include "peerweave/direct/seams.h"
#include "peerweave/direct_links/link_kit.h"
#include "bridge/command_dispatcher.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/render_policy.h"
#include "desktop/user_quit.h"
#include "records/breadcrumbs.h"
#include "desktop/bounds_guard.h"
#include "desktop/launcher_badge.h"
#include "app/big_stack_thread.h"
#include "app/command_registry.h"
#include "app/crash_startup.h"
#include "app/detached_tasks.h"
#include "app/display_backend.h"
#include "app/entry_env.h"
#include "app/managed_state.h"
#include "app/setup_app.h"
#include "bridge/shell_bridge.h"
#include "app/shell_hooks.h"
#include "app/shell_plugins.h"
#include "app/startup_env.h"
#include "desktop/window_state.h"
#include "local_services/state.h"
#include "peerweave/account/secret_names.h"
#include "voice/seams.h"
#include "vorn/core/runtime.h"
#include "vorn/core/worker_count.h"
#include "vorn/shell/app.h"
#include "vorn/shell/paths.h"
#include "app/window_frame.h"
#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_registry.h"
#include "vorn/audio_host/audio_host.h"

namespace vorn {

namespace {

constexpr bool kSoftwareRendering = false;
constexpr const char* kProgramName = "Vorn";
constexpr std::string_view kSetupFailurePrefix = "Failed to setup app: ";

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[nodiscard]] core::DirResult shell_app_data_dir() {
  auto dir = shell::PathResolver().app_data_dir();
  if (!dir) return core::unexpected(dir.error());
  return dir.value();
}

// Runs generate_context with the embedded assets, and resolves the access
// table beside it, on a thread with an 8 MiB stack while the rest of start-up
// goes on; finish() waits for it and ends the process when it failed.
class ContextBuild {
 public:
  explicit ContextBuild(BuiltContext& built) {
    auto started = core::start_stack_thread(kContextThreadStackBytes, kContextThreadName, [this, &built] {
      try {
        auto context = generate_context(std::make_unique<AssetTable>(embedded_asset_table()));
        if (!context) {
          failure_ = context.error();
          return;
        }
        built.context = std::make_unique<const AppContext>(std::move(context).value());
        built.access = std::make_unique<const AccessTable>(build_application_access_table());
      } catch (const std::exception& e) {
        failure_ = e.what();
      } catch (...) {
        failure_ = "unknown error";
      }
    });
    if (!started) fatal_error("unable to create thread with 8MiB stack: " + started.error());
    thread_ = std::move(started).value();
  }
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;

  void finish() {
    thread_.join();
    if (failure_) {
      write_stderr("[vorn] the generated application context failed during creation: " + *failure_ + "\n");
      std::_Exit(kFatalExitStatus);
    }
  }

 private:
  std::optional<std::string> failure_;
  core::StackThread thread_;
};

void manage_state(shell::AppBuilder& builder) {
  manage_module_state(builder);
}

} // namespace

std::optional<std::string> fix_numeric_locale() {
  std::setlocale(LC_ALL, "");
  std::optional<std::string> previous;
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (numeric != nullptr && std::strcmp(numeric, "C") != 0 && std::strcmp(numeric, "POSIX") != 0) {
    previous = utf8_lossy(numeric);
    std::setlocale(LC_NUMERIC, "C");
  }
  gtk_disable_setlocale();
  return previous;
}

void run(int argc, char** argv) {
  ProcessEnv env;

  // The environment is fixed here, before GTK, GLib, GStreamer, the web
  // engine's children and the runtime read it. This is not the only thread
  // by now (JavaScriptCore's, started as its library loads, is up): writing
  // is safe only because no thread reads the environment meanwhile.
  reexec_with_host_libraries(env, current_process_image(argc, argv), exec_process_image, write_stderr);
  choose_gdk_backend(env, startup_backend_flags());
  WindowFrameStore frame_store(shell_app_data_dir());
  const WindowFrame launch_frame = frame_store.launch_frame();
  core::ensure_worker_count_env();
  ProcessRenderEnvironment render_env;
  nvidia_render_policy().apply_webkit_render_env(render_env);
  apply_gst_registry(env);
  apply_webkit_sandbox_switch(env, kAppArmorUsernsSwitch, write_stderr);
  auto previous_numeric_locale = fix_numeric_locale();
  g_set_prgname(kProgramName);

  const CollapseRestartWindow collapse = arm_crash_capture(kAppVersion, kSoftwareRendering);
  auto built = std::make_shared<BuiltContext>();
  ContextBuild context_build(*built);

  // Lives until the process ends: run() never returns.
  core::Runtime runtime(core::runtime_config_from_env());
  DetachedTasks tasks(runtime);
  TaskSpawner spawn = [&tasks](std::function<void()> job) { tasks.spawn(std::move(job)); };
  CommandBodies bodies;
  // The command bodies that act on windows reach the application once the
  // setup hook has it.
  auto app_slot = std::make_shared<AppHandleSlot>();
  CommandDeps command_deps;
  command_deps.app = app_slot;
  command_deps.app_data_dir = shell_app_data_dir;
  command_deps.runtime = &runtime;
  command_deps.frame_store = &frame_store;
  command_deps.keychain = make_system_keychain(std::string(kKeychainService));
  // The one Tor layer: the commands, the page-load reset and secret clearing share it.
  command_deps.holder_slot = std::make_shared<peerweave::HolderSlot>();
  command_deps.tor_layer = make_process_tor_layer(runtime, shell_app_data_dir,
                                                  [slot = command_deps.holder_slot] { slot->stop_onion_holder(); });
  peerweave::use_process_call_media_tor(command_deps.tor_layer);
  {
    // The call's audio thread plays and captures on the system's devices.
    peerweave::KitCallMediaOptions call_media;
    call_media.audio_thread = [] {
      PeerAudioThreadConfig config;
      config.emitter = [](std::string_view, const std::string&) -> core::Expected<void, std::string> { return {}; };
      config.host = audio::alsa_host();
      return config;
    };
    // A camera share opens its camera on the runtime's blocking pool.
    call_media.runtime = &runtime;
    command_deps.call_media_kit = std::make_shared<peerweave::KitCallMediaKit>(std::move(call_media));
  }
  TaskSpawner spawn_blocking = [&tasks](std::function<void()> job) {
    tasks.spawn_blocking(std::move(job));
  };
  auto dispatcher = std::make_shared<const CommandDispatcher>(bodies, spawn, spawn_blocking);

  SetupInputs inputs;
  inputs.reload_shortcut = std::string(kReloadShortcut);
  inputs.collapse_restart_window = collapse;
  inputs.software_rendering = kSoftwareRendering;
  inputs.previous_numeric_locale = std::move(previous_numeric_locale);
  inputs.launch_frame = launch_frame;
  inputs.spawn = spawn;
  inputs.spawn_blocking = spawn_blocking;

  shell::AppBuilder builder;
  builder.uri_scheme(std::string(kStudioScheme), studio_scheme_handler(built));
  for (auto& plugin : startup_plugins(registration_window_state_flags(collapse))) builder.plugin(std::move(plugin));
  builder.plugin(shell::resources_plugin());
  manage_state(builder);
  // Page-load, window-event, navigation and new-window hooks; the setup hook
  // hands them the application before the first window exists.
  HookServices hook_services = default_hook_services();
  hook_services.reset_tor_for_page_load = [layer = command_deps.tor_layer] { layer->reset_tor_layer(); };
  // The debounced window-state saves after moves, resizes and close requests.
  auto window_state_saves = make_window_state_saves([app_slot] { return app_slot->get(); }, inputs.clock,
                                                    main_window_bounds_checked());
  hook_services.save_window_state = [window_state_saves] { window_state_saves->schedule(); };
  auto hooks = std::make_shared<ShellHooks>(std::move(hook_services), runtime);
  install_shell_hooks(builder, hooks);
  builder.on_run_event([](const shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit) {
      // Other applications get back the volumes attenuation lowered.
      stop_attenuation();
      // A dock badge still showing at exit would outlive the application.
      clear_launcher_badge_on_exit();
      // Every link lets go of its peer connection before the kit's threads stop.
      reset_account_links(std::nullopt);
      if (auto* kit = app.try_state<peerweave::DirectLinkKit>()) kit->release();
      // OBS's stream and the ingest's kit threads end before static teardown.
      if (auto* obs = app.try_state<ObsIngest>()) {
        append_breadcrumb(shut_down_obs_ingest(*obs->shared) ? "exit: OBS ingest released, its live stream closed"
                                                             : "exit: OBS ingest released");
      }
    }
    note_run_event(app, event);
  });
  // The bodies are filled once the main window has started loading, while its
  // web process starts: the page's first invoke is handled on this thread, after
  // setup returns. `bodies` and `command_deps` outlive the run.
  builder.on_setup([built, inputs, hooks, app_slot, &bodies, &command_deps](shell::App& app) {
    hooks->bind(app);
    app_slot->set(app);
    auto set_up = setup_app(app, *built->context, inputs);
    if (auto registered = register_command_bodies(bodies, command_deps); !registered) {
      write_stderr("[vorn] command bodies not registered: " + registered.error() + "\n");
    }
    // A logout, a shutdown or `systemctl --user stop` asks with SIGTERM: the
    // same orderly quit as the tray's Quit then closes the streams, settles
    // the journals and releases the OBS ingest. Before this point a SIGTERM
    // still ends the process at once.
    if (set_up) {
      (void)route_sigterm_to_quit([app] {
        append_breadcrumb("SIGTERM: quitting in order");
        quit_from_user(app, termination_quit_steps());
      });
    }
    return set_up;
  });
  builder.invoke_handler(make_invoke_handler(dispatcher, holds_managed_state));
  builder.assets(make_app_asset_handler(built));
  builder.access_check(make_access_check(built));

  context_build.finish();

  auto app = builder.build();
  if (!app) {
    const std::string& error = app.error();
    fatal_error(error.starts_with(kSetupFailurePrefix) ? error : "error while running the application: " + error);
  }
  app.value().run();
}

} // namespace vorn
