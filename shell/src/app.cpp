#include "vorn/shell/app.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app_core.h"
#include "graphics_warmup.h"
#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/window.h"
#include "scheme.h"
#include "window_host.h"
#include "vorn/shell/event_name.h"
#include "vorn/shell/single_instance.h"

namespace vorn::shell {

namespace detail {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The web engine's storage (local storage, IndexedDB, cookies, its caches) goes
// under the application's own data and cache directories. Left to itself it
// would pick folders named after the program. When neither the XDG variables
// nor HOME give a directory, the engine's own choice is all there is.
WebKitWebContext* new_web_context(const PathResolver& paths) {
  auto data = paths.app_data_dir();
  auto cache = paths.app_cache_dir();
  if (!data || !cache) {
    spdlog::warn("The web engine keeps its data in its default folders: {}", !data ? data.error() : cache.error());
    return webkit_web_context_new();
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

} // namespace

AppCore::AppCore(AppBuilder& builder)
    : main_thread(std::this_thread::get_id()),
      state(builder.state_),
      paths(builder.paths_.value_or(PathResolver())),
      plugins(std::move(builder.plugins_)),
      assets(std::move(builder.assets_)),
      schemes(std::move(builder.schemes_)),
      setup(std::move(builder.setup_)),
      page_load(std::move(builder.page_load_)),
      window_event(std::move(builder.window_event_)),
      navigation(std::move(builder.navigation_)),
      new_window(std::move(builder.new_window_)),
      run_event(std::move(builder.run_event_)),
      invoke(std::move(builder.invoke_)),
      access(std::move(builder.access_)),
      // Freed message texts sit in the allocator's arenas (one per thread that
      // built them) until it is asked to give them back.
      backlog(std::make_shared<PageBacklog>([] { malloc_trim(0); })) {
  local_schemes.emplace_back(kAppScheme);
  for (const auto& [scheme, handler] : schemes) local_schemes.push_back(scheme);
}

AppCore::~AppCore() {
  for (auto& [directory, context] : profile_contexts) g_object_unref(context);
}

void AppCore::post(std::function<void()> closure) {
  if (on_main_thread()) {
    closure();
    return;
  }
  if (loop_running) {
    auto sent = proxy->send_user_event(MainThreadTask{std::move(closure)});
    if (sent) return;
    // The loop is gone (the process is ending): the closure can only be dropped.
    return;
  }
  // An idle source on the default main context, which only the main thread iterates.
  // (g_main_context_invoke would run the closure on this thread whenever it can acquire
  // the context, that is whenever the main thread is not iterating at that moment.)
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(closure)), free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void replace_process_image() {
  std::vector<std::string> args = own_command_line();
  std::string program = "/proc/self/exe";
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  spdlog::error("The application could not start again: {}", std::strerror(errno));
  std::exit(kRestartExitCode);
}

bool AppCore::is_local_url(std::string_view url) const {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  for (const auto& local : local_schemes) {
    if (scheme == local) return true;
  }
  return false;
}

} // namespace detail

namespace {

bool valid_label(std::string_view label) { return is_valid_event_name(label); }

// An absolute URL stays as it is; anything else is a path in the application's origin.
Result<std::string> resolve_url(const std::string& url) {
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    url.find_first_of("/?#") > colon;
  if (has_scheme) return url;
  return App::app_url(url);
}

} // namespace

// ---------------------------------------------------------------------------- builder

AppBuilder::AppBuilder() : state_(std::make_shared<StateRegistry>()) {}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  for (const auto& existing : plugins_) {
    if (existing.name == plugin.name) error_ = "Plugin " + plugin.name + " is registered twice";
  }
  if (plugin.name.empty() || plugin.name == "event") error_ = "Invalid plugin name \"" + plugin.name + "\"";
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::assets(AssetHandler handler) {
  assets_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::uri_scheme(std::string scheme, AssetHandler handler) {
  static constexpr std::string_view kReserved[] = {"http", "https", "file", "data", "blob", "about", "javascript", "ws", "wss"};
  bool reserved = scheme == kAppScheme;
  for (auto name : kReserved) reserved = reserved || scheme == name;
  for (const auto& [existing, unused] : schemes_) reserved = reserved || scheme == existing;
  if (reserved || scheme.empty()) error_ = "The URI scheme \"" + scheme + "\" cannot be registered";
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::paths(PathResolver resolver) {
  paths_ = std::move(resolver);
  return *this;
}

AppBuilder& AppBuilder::application_id(std::string id) {
  application_id_ = std::move(id);
  return *this;
}

AppBuilder& AppBuilder::on_setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_run_event(RunEventHook hook) {
  run_event_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_navigation(NavigationHook hook) {
  navigation_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_new_window(NewWindowHook hook) {
  new_window_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::access_check(AccessCheck check) {
  access_ = std::move(check);
  return *this;
}

Result<App> AppBuilder::build() {
  if (error_) return make_error(*error_);
  // The event loop's application connects to the session bus when it
  // registers (with or without an id: GTK's start-up talks to the session
  // there). Connecting (the socket, its authentication, the bus's hello)
  // starts now on GIO's worker thread, beside GTK's start; the registration
  // then finds the connection made or waits for it. Until the loop delivers
  // this callback, its task holds the connection.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        if (GDBusConnection* bus = g_bus_get_finish(result, nullptr)) g_object_unref(bus);
      },
      nullptr);
  if (!gtk_init_check(nullptr, nullptr)) return make_error("GTK could not be initialised (no display?)");
  auto core = std::make_shared<detail::AppCore>(*this);
  {
    // While the helper opens the graphics driver, the event loop registers
    // the application (GTK asks the session bus and the portal, waiting for
    // each answer) and GTK reads its theme; the web context would otherwise
    // do all of it one step after the other.
    const detail::GraphicsWarmup warmup;
    core->loop = std::make_unique<window_system::EventLoop>(window_system::create_event_loop(application_id_));
    core->proxy = std::make_unique<window_system::EventLoopProxy>(core->loop->create_proxy());
    core->window_target = std::make_unique<window_system::EventLoopWindowTarget>(core->loop->window_target());
    (void)gtk_settings_get_default();
    core->context = detail::new_web_context(core->paths);
  }
  detail::register_scheme(*core, std::string(kAppScheme), core->assets);
  for (const auto& [scheme, handler] : core->schemes) detail::register_scheme(*core, scheme, handler);

  App app(core);
  for (auto& plugin : core->plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) return make_error("Failed to setup plugin " + plugin.name + ": " + done.error());
  }
  if (core->setup) {
    if (auto done = core->setup(app); !done) return make_error("Failed to setup app: " + done.error());
  }
  return app;
}

// ---------------------------------------------------------------------------- app

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

StateRegistry& App::state_registry() const { return *core_->state; }

const PathResolver& App::path() const { return core_->paths; }

bool App::on_main_thread() const { return core_->on_main_thread(); }

std::string App::app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

void App::run_on_main_thread(std::function<void()> closure) const { core_->post(std::move(closure)); }

bool App::run_and_wait(std::function<void()> closure, std::chrono::milliseconds timeout) const {
  if (core_->on_main_thread()) {
    closure();
    return true;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  core_->post([wait, closure = std::move(closure)] {
    closure();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->done_signal.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  return wait->done_signal.wait_for(lock, timeout, [&] { return wait->done; });
}

Result<WebviewWindow> App::create_window(const WindowConfig& config, const CreateOptions& options) {
  auto& core = *core_;
  if (!core.on_main_thread()) return make_error("Windows are created on the main thread");
  if (!valid_label(config.label)) {
    return make_error("Window label \"" + config.label + "\" must include only letters, digits, '-', '/', ':' and '_'");
  }
  if (core.windows.contains(config.label) || core.webviews.contains(config.label)) {
    return make_error("A window or webview labelled " + config.label + " already exists");
  }
  auto url = resolve_url(config.url);
  if (!url) return make_error(url.error());

  std::shared_ptr<detail::WindowRecord> parent;
  if (options.transient_for) {
    auto found = core.windows.find(*options.transient_for);
    if (found == core.windows.end() || found->second->destroyed) {
      return make_error("No window labelled " + *options.transient_for + " to be the parent");
    }
    parent = found->second;
  }
  auto webview = core.make_webview(config, config.label, options);
  if (!webview) return make_error(webview.error());
  // The page starts loading before its window is made: the engine's web process
  // takes far longer to start than the window, so the two go on side by side.
  // Nothing the load signals can run before this returns to the main loop, by
  // which time the webview has its window.
  if (!options.related_to) webkit_web_view_load_uri((*webview)->view, url->c_str());
  auto native = detail::create_native_window(core, config);
  if (!native) {
    GtkWidget* view = GTK_WIDGET(g_object_ref_sink((*webview)->view));
    gtk_widget_destroy(view);
    g_object_unref(view);
    return make_error(native.error());
  }
  if (parent) gtk_window_set_transient_for(native->window, parent->gtk_window);
  auto record = std::make_shared<detail::WindowRecord>();
  record->label = config.label;
  record->gtk_window = native->window;
  record->native = native->handle;
  record->app = core.weak_from_this();

  (*webview)->window = record;
  (*webview)->is_window_webview = true;
  record->webview = *webview;
  // The overlay holds the window's webview and lays child webviews over it.
  record->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(record->overlay), GTK_WIDGET((*webview)->view));
  gtk_box_pack_start(native->container, record->overlay, TRUE, TRUE, 0);
  gtk_widget_show_all(record->overlay);
  // Shown now so that a later show() of a hidden window shows its content too.
  gtk_widget_show(GTK_WIDGET(native->container));

  core.windows.emplace(record->label, record);
  if (record->native) core.windows_by_id[record->native->id()] = record;
  core.webviews.emplace(record->label, *webview);
  detail::connect_window_signals(core, record);
  for (const auto& plugin : core.plugins) {
    if (plugin.on_webview_created) plugin.on_webview_created(Webview(*webview));
  }
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(record->gtk_window));
    if (config.focus) gtk_window_present(record->gtk_window);
  }
  return WebviewWindow(record);
}

Result<Webview> App::create_child_webview(std::string_view window_label, const WindowConfig& config) {
  auto& core = *core_;
  if (!core.on_main_thread()) return make_error("Webviews are created on the main thread");
  auto window = core.windows.find(window_label);
  if (window == core.windows.end()) return make_error("No window labelled " + std::string(window_label));
  if (!valid_label(config.label)) {
    return make_error("Webview label \"" + config.label + "\" must include only letters, digits, '-', '/', ':' and '_'");
  }
  if (core.windows.contains(config.label) || core.webviews.contains(config.label)) {
    return make_error("A window or webview labelled " + config.label + " already exists");
  }
  auto url = resolve_url(config.url);
  if (!url) return make_error(url.error());
  auto webview = core.make_webview(config, std::string(window_label), CreateOptions{});
  if (!webview) return make_error(webview.error());
  (*webview)->window = window->second;
  GtkWidget* widget = GTK_WIDGET((*webview)->view);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_widget_set_margin_start(widget, static_cast<int>(config.x.value_or(0)));
  gtk_widget_set_margin_top(widget, static_cast<int>(config.y.value_or(0)));
  gtk_widget_set_size_request(widget, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_overlay_add_overlay(GTK_OVERLAY(window->second->overlay), widget);
  if (config.visible) gtk_widget_show(widget);
  core.webviews.emplace(config.label, *webview);
  for (const auto& plugin : core.plugins) {
    if (plugin.on_webview_created) plugin.on_webview_created(Webview(*webview));
  }
  webkit_web_view_load_uri((*webview)->view, url->c_str());
  return Webview(*webview);
}

std::optional<WebviewWindow> App::window(std::string_view label) const {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return WebviewWindow(it->second);
}

std::optional<Webview> App::webview(std::string_view label) const {
  auto it = core_->webviews.find(label);
  if (it == core_->webviews.end()) return std::nullopt;
  return Webview(it->second);
}

std::vector<WebviewWindow> App::windows() const {
  std::vector<WebviewWindow> all;
  for (const auto& [label, record] : core_->windows) all.emplace_back(record);
  return all;
}

std::vector<Webview> App::webviews() const {
  std::vector<Webview> all;
  for (const auto& [label, record] : core_->webviews) all.emplace_back(record);
  return all;
}

void App::exit(int code) const {
  core_->exit_code = code;
  core_->exit_requested = true;
  if (core_->loop_running) {
    // An empty task wakes the loop, whose handler then ends it (also from the main thread,
    // where the loop may be about to sleep).
    (void)core_->proxy->send_user_event(detail::MainThreadTask{[] {}});
    return;
  }
  // Before the loop runs there is nothing to end but the process.
  core_->post([code] { std::exit(code); });
}

void App::restart() const {
  core_->restart_requested = true;
  if (core_->loop_running) {
    exit(kRestartExitCode);
    return;
  }
  core_->post([] { detail::replace_process_image(); });
}

void App::run() const {
  auto core = core_;
  if (!core->on_main_thread() || !core->loop) {
    spdlog::error("The shell's event loop runs on the main thread, once");
    std::abort();
  }
  auto loop = std::move(core->loop);
  core->loop_running = true;
  window_system::run_event_loop(
      std::move(*loop), [core](window_system::LoopEvent event, const window_system::EventLoopWindowTarget&,
                               window_system::LoopMode& mode) {
        if (std::holds_alternative<window_system::loop_event::LoopEnding>(event)) {
          const App app(core);
          for (const auto& plugin : core->plugins) {
            if (plugin.on_exit) plugin.on_exit(app);
          }
          if (core->run_event) core->run_event(app, RunEvent{RunEvent::Kind::exit, std::nullopt});
          if (core->restart_requested) detail::replace_process_image();
          return;
        }
        if (auto* user = std::get_if<window_system::loop_event::UserEvent>(&event)) {
          if (auto task = user->payload.take<detail::MainThreadTask>()) task->run();
        } else if (auto* window_event = std::get_if<window_system::loop_event::WindowEvent>(&event)) {
          detail::dispatch_loop_window_event(*core, window_event->window_id, window_event->event);
        }
        if (core->exit_requested) {
          if (!core->exit_request_reported) {
            core->exit_request_reported = true;
            if (core->run_event) {
              core->run_event(App(core), RunEvent{RunEvent::Kind::exit_requested, core->exit_code.load()});
            }
          }
          mode = window_system::loop_mode::Exit{core->exit_code.load()};
        } else {
          mode = window_system::loop_mode::Wait{};
        }
      });
}

} // namespace vorn::shell
