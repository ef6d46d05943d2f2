#pragma once

// The window shell: an application of labelled webview windows over GTK and WebKitGTK.
//
// AppBuilder assembles it (plugins, the application scheme's asset function, further URI
// schemes, managed state, hooks, the invoke handler and the access check); build() makes
// the App on the main thread and runs the plugins' and the application's setup hooks;
// run() then gives the main thread to the event loop.
//
// Pages of the application's own origin get the page API (window.__VORN__: core.invoke,
// event.listen/emit/unlisten, Channel) and may invoke the host; no other page can.
//
// Threads: App is a copyable handle. Window and webview methods, creation and lookups are
// main-thread only; emit, emit_to, state, run_on_main_thread, paths and exit work on any
// thread. Every hook and handler is called on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/shell/access.h"
#include "vorn/shell/assets.h"
#include "vorn/shell/events.h"
#include "vorn/shell/paths.h"
#include "vorn/shell/result.h"
#include "vorn/shell/state.h"
#include "vorn/shell/webview.h"
#include "vorn/shell/window_config.h"

namespace vorn::shell {

struct CommandCall;
class App;

namespace detail {
struct AppCore;
} // namespace detail

// The time a caller waits for a closure posted to the main thread unless it says otherwise.
inline constexpr std::chrono::milliseconds kMainThreadWaitTimeout{5000};
// The code the event loop ends with when the application restarts itself.
inline constexpr int kRestartExitCode = 75;

struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind = Kind::started;
  std::string url;
  // Finished loads: false when the load ended before any document of it was
  // shown (refused or failed before its answer), so the page is still the one
  // shown before it began.
  bool committed = true;
};

struct WindowEvent {
  enum class Kind {
    resized,
    moved,
    close_requested,
    destroyed,
    focused,
    scale_factor_changed,
    file_drag_entered,
    file_drag_over,
    file_drag_dropped,
    file_drag_left,
    theme_changed,
  };
  Kind kind = Kind::resized;
  int width = 0;   // resized
  int height = 0;
  int x = 0;       // moved, file drags
  int y = 0;
  bool focused = false;      // focused
  double scale_factor = 1;   // scale_factor_changed
  std::vector<std::string> paths;  // file_drag_entered, file_drag_dropped
  bool dark = false;         // theme_changed

  // Close requests only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A page asked for a new window (window.open, a link with a target).
struct NewWindowRequest {
  std::string url;
  Webview opener;
};

struct NewWindowResponse {
  enum class Kind {
    allow,   // the shell opens it in a plain window of its own
    deny,
    create,  // `window` was made for it with CreateOptions::related_to = the opener
  };
  Kind kind = Kind::deny;
  std::optional<WebviewWindow> window;
};

// A page load a webview is about to start. The engine does not say which frame
// navigates; `followed_link` is true only when the user followed a link or sent a
// form, so frames loading their content and the page's own scripts read false.
struct NavigationRequest {
  std::string url;
  bool followed_link = false;
  // The frame the navigation loads. WebKit names it only when the navigation's
  // document answers; a navigation request itself does not say which frame it
  // is for, so before that it is `unknown`.
  enum class Frame { unknown, main };
  Frame frame = Frame::unknown;
};

// Handlers of one webview. Each one that is set takes the place of the application's hook of
// the same kind for that webview (the page-load hook still sees its loads afterwards).
struct WebviewHandlers {
  std::function<bool(const Webview& webview, const NavigationRequest& request)> navigation;
  // With `main_frame_navigations`, `navigation` hears of main-frame web
  // navigations only, once for each request and each redirect hop, with frame
  // `main`: when the guard (below) sees the request about to leave as the main
  // frame's, before it is sent, or, in a web process without the guard, when
  // the document answers (the address after any redirects; refusing it leaves
  // the page shown). It also hears of navigations to addresses that never
  // answer (about:, mailto:, app schemes; frame `unknown`, any frame). Frames'
  // web navigations never reach it. Without it, `navigation` hears of every
  // navigation request of every frame.
  bool main_frame_navigations = false;
  // Asked ahead, with `main_frame_navigations`, about every web (http, https)
  // navigation request and every redirect hop of any frame, before its request
  // is sent: true when the address must not be requested as the main frame's
  // document. It must not act on the answer (the frame is not known yet). The
  // webview's web process (its navigation guard) then stops the main frame's
  // document request of a refused address before it leaves, and tells of an
  // allowed one before it leaves; frames' requests go untold. For a request so
  // stopped or told, `navigation` hears of it with frame `main` (a stopped
  // one's answer is moot, and the page stays as it was). A web process without
  // the guard (none found beside the executable) still sends it, and
  // `navigation` judges it at its answer. The guard is loaded only into web
  // contexts made for a directory profile, and into the engine's default one
  // (ephemeral profiles) before its first guarded webview.
  std::function<bool(const Webview& webview, const std::string& url)> refuses_main_document;
  std::function<void(const Webview& webview, const PageLoadEvent& event)> page_load;
  std::function<void(const Webview& webview, const std::string& title)> title;
  std::function<NewWindowResponse(const NewWindowRequest& request)> new_window;
};

// The profile a webview keeps its cookies, storage and caches in.
struct WebviewProfile {
  enum class Kind {
    application,  // the application's own (its data and cache directories)
    directory,    // `directory`, shared by every webview given the same one; no application scheme
    ephemeral,    // a fresh profile of its own that writes nothing to disk; no application scheme
  };
  Kind kind = Kind::application;
  std::string directory;
};

struct CreateOptions {
  // Set when the window answers a new-window request: its webview shares the opener's web
  // process, as window.open needs, and the engine loads the requested URL into it.
  std::optional<Webview> related_to;
  // The window is kept above this window and goes with it (a transient child).
  std::optional<std::string> transient_for;
  WebviewProfile profile;
  // Scripts for the top frame of every page, at document start, in the page's main world.
  std::vector<std::string> init_scripts;
  WebviewHandlers handlers;
};

// The end of the run as the event loop sees it: first the request to end (App::exit or
// App::restart, with its code), then the end itself, after the plugins' exit hooks.
struct RunEvent {
  enum class Kind { exit_requested, exit };
  Kind kind = Kind::exit_requested;
  std::optional<int> code;  // exit_requested: the code asked for
};

using SetupHook = std::function<Result<void>(App& app)>;
using PageLoadHook = std::function<void(const Webview& webview, const PageLoadEvent& event)>;
using WindowEventHook = std::function<void(const WebviewWindow& window, WindowEvent& event)>;

// True lets the webview navigate to the URL.
using NavigationHook = std::function<bool(const Webview& webview, const NavigationRequest& request)>;
using NewWindowHook = std::function<NewWindowResponse(const NewWindowRequest& request)>;
// See ipc.h: true when the call was taken, false for an unknown command.
using InvokeHandler = std::function<bool(CommandCall call)>;
using EventHandler = std::function<void(const Event& event)>;
using RunEventHook = std::function<void(const App& app, const RunEvent& event)>;

struct Plugin {
  std::string name;
  // Runs in build(), in registration order, before the application's setup hook.
  std::function<Result<void>(App& app)> setup;
  // Answers "plugin:<name>|<command>"; false when it has no such command.
  std::function<bool(std::string_view command, CommandCall call)> invoke;
  // Runs in the main world of every page of the application's own origin, after the
  // page API and before the page's own scripts.
  std::string page_script;
  // Called for every new webview.
  std::function<void(const Webview& webview)> on_webview_created;
  // Runs on the main thread when the event loop ends (an exit or a restart), while
  // every window still exists, in registration order.
  std::function<void(const App& app)> on_exit;
};

class AppBuilder {
 public:
  AppBuilder();

  // Plugins are set up and consulted in registration order; a name may be used once.
  AppBuilder& plugin(Plugin plugin);
  // Serves the application's own scheme (kAppScheme).
  AppBuilder& assets(AssetHandler handler);
  // A further scheme whose pages count as the application's own (for example a studio
  // scheme). Not the application's scheme, not a scheme the engine knows.
  AppBuilder& uri_scheme(std::string scheme, AssetHandler handler);
  AppBuilder& paths(PathResolver resolver);
  // Registers the GTK application under this id, so that a second process of the same id
  // becomes a remote instance. None by default.
  AppBuilder& application_id(std::string id);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& on_setup(SetupHook hook);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& on_navigation(NavigationHook hook);
  AppBuilder& on_new_window(NewWindowHook hook);
  // Called on the main thread, each kind once per run.
  AppBuilder& on_run_event(RunEventHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& access_check(AccessCheck check);

  // Main thread, once per process. Makes the event loop (which initialises GTK) and the
  // web context with its schemes, then runs each plugin's setup and the setup hook; their
  // first error fails the build ("Failed to setup plugin <name>: ..." / "Failed to setup
  // app: ..."). Windows made before run() work; their events reach the window-event hook
  // once run() has started the loop (a destroyed window is reported at once).
  [[nodiscard]] Result<App> build();

 private:
  friend struct detail::AppCore;
  std::shared_ptr<StateRegistry> state_;
  std::vector<Plugin> plugins_;
  AssetHandler assets_;
  std::vector<std::pair<std::string, AssetHandler>> schemes_;
  std::optional<PathResolver> paths_;
  std::optional<std::string> application_id_;
  SetupHook setup_;
  PageLoadHook page_load_;
  WindowEventHook window_event_;
  NavigationHook navigation_;
  NewWindowHook new_window_;
  RunEventHook run_event_;
  InvokeHandler invoke_;
  AccessCheck access_;
  std::optional<std::string> error_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);

  // --- windows and webviews (main thread) ---
  // Fails for a label in use, an invalid label or URL, or when the window cannot be made.
  [[nodiscard]] Result<WebviewWindow> create_window(const WindowConfig& config,
                                                    const CreateOptions& options = {});
  // A webview inside an existing window, at config.x/config.y with config.width/height,
  // labelled config.label.
  [[nodiscard]] Result<Webview> create_child_webview(std::string_view window_label,
                                                     const WindowConfig& config);
  [[nodiscard]] std::optional<WebviewWindow> window(std::string_view label) const;
  [[nodiscard]] std::optional<Webview> webview(std::string_view label) const;
  [[nodiscard]] std::vector<WebviewWindow> windows() const;
  [[nodiscard]] std::vector<Webview> webviews() const;

  // --- events (any thread) ---
  // To the listeners of every page of the application's own origin, and to host listeners.
  Result<void> emit(std::string_view event, nlohmann::json payload = nullptr) const;
  // To the pages of the webviews (or windows) labelled `label` only.
  Result<void> emit_to(std::string_view label, std::string_view event,
                       nlohmann::json payload = nullptr) const;
  // The same two, with the members of objects reaching pages in the order they were
  // written (`nlohmann::json` sorts them). Host listeners get the payload as `json`.
  Result<void> emit_ordered(std::string_view event, nlohmann::ordered_json payload) const;
  Result<void> emit_to_ordered(std::string_view label, std::string_view event,
                               nlohmann::ordered_json payload) const;
  // Host listener for events emitted by pages or the host. Main thread.
  ListenerId listen(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // --- managed state (any thread) ---
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return state_registry().manage<T>(std::move(value));
  }
  template <class T>
  [[nodiscard]] T* try_state() const {
    return state_registry().try_get<T>();
  }

  // --- main thread work (any thread) ---
  // On the main thread the closure runs at once; elsewhere it is posted to the event loop.
  void run_on_main_thread(std::function<void()> closure) const;
  // Runs `closure` on the main thread and waits for its result, at most `timeout`.
  template <class F>
  auto run_on_main_thread_wait(F closure, std::chrono::milliseconds timeout = kMainThreadWaitTimeout) const
      -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                   std::invoke_result_t<F>>>;
  [[nodiscard]] bool on_main_thread() const;

  // --- misc ---
  [[nodiscard]] const PathResolver& path() const;
  // The application URL of a path inside its own origin ("index.html" -> "vorn-app://localhost/index.html").
  [[nodiscard]] static std::string app_url(std::string_view path);
  // Ends the event loop and the process with `code`. Any thread.
  void exit(int code) const;
  // Ends the event loop with kRestartExitCode and starts the program again in this
  // process: the image is replaced by this executable with the arguments it was started
  // with (if that fails, the process ends with kRestartExitCode). Any thread.
  void restart() const;
  // Gives the main thread to the event loop; returns only by ending the process.
  [[noreturn]] void run() const;

  [[nodiscard]] detail::AppCore& core() const { return *core_; }

 private:
  [[nodiscard]] StateRegistry& state_registry() const;
  // Runs `closure` on the main thread; false when it did not finish within `timeout`.
  [[nodiscard]] bool run_and_wait(std::function<void()> closure, std::chrono::milliseconds timeout) const;

  std::shared_ptr<detail::AppCore> core_;
};

template <class F>
auto App::run_on_main_thread_wait(F closure, std::chrono::milliseconds timeout) const
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                 std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Shared with the closure: it may still run after a time-out has returned.
  auto slot = std::make_shared<std::optional<Value>>();
  bool done = run_and_wait(
      [slot, closure = std::move(closure)]() mutable {
        if constexpr (std::is_void_v<R>) {
          closure();
          slot->emplace();
        } else {
          slot->emplace(closure());
        }
      },
      timeout);
  if (!done || !slot->has_value()) {
    return make_error("The main thread did not answer within " + std::to_string(timeout.count()) + " ms");
  }
  return std::move(**slot);
}

} // namespace vorn::shell
