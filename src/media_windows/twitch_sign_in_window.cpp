/*
 * Opens the sign-in pop-up and ties its life to a shared watch. The navigation handler and the
 * destroy handler both hold the watch: the first emits the callback and starts the close, the
 * second emits a cancel only if no redirect was caught.
 */
#include "media_windows/twitch_sign_in_window.h"

#include <memory>
#include <thread>
#include <utility>

#include "vorn/core/log.h"

namespace vorn {

void emit_twitch_callback(const shell::App& app, const TwitchOAuthCallback& callback) {
  (void)app.emit_ordered(kTwitchCallbackEvent, to_json(callback));
}

void close_twitch_sign_in(const shell::App& app) {
  // The window is looked up when the task runs, so a pop-up that has gone by then is simply
  // skipped.
  app.run_on_main_thread([app] {
    if (auto window = app.window(kTwitchSignInLabel)) (void)window->close();
  });
}

namespace {

// A caught redirect sets the completed flag before the close is requested, so the destruction that
// follows stays silent.
void on_sign_in_destroyed(GtkWidget*, gpointer data) {
  auto* held = static_cast<std::pair<shell::App, std::shared_ptr<TwitchSignInWatch>>*>(data);
  if (!held->second->completed()) (void)held->first.emit(kTwitchCancelledEvent, nullptr);
}

// GLib calls this when the closure is released, which makes it the one place that frees the pair.
void free_held(gpointer data, GClosure*) {
  delete static_cast<std::pair<shell::App, std::shared_ptr<TwitchSignInWatch>>*>(data);
}

} // namespace

core::Expected<void, std::string> open_twitch_sign_in(const shell::App& app, std::string_view auth_url) {
  auto request = read_twitch_sign_in_request(auth_url);
  if (!request) return core::unexpected(request.error());
  // The new address has been checked by now, but an open pop-up keeps its own page and watch.
  if (auto open = app.window(kTwitchSignInLabel)) {
    (void)open->set_focus();
    return {};
  }
  // Taken before the request is moved into the watch.
  const std::string href = request->auth.href();
  auto watch = std::make_shared<TwitchSignInWatch>(std::move(*request));

  shell::WindowConfig config;
  config.label = std::string(kTwitchSignInLabel);
  config.url = href;
  config.title = "Sign in to Twitch";
  config.width = 520;
  config.height = 720;
  config.min_width = 400;
  config.min_height = 500;
  config.center = true;
  shell::CreateOptions options;
  options.handlers.navigation = [app, watch](const shell::Webview&, const shell::NavigationRequest& nav) {
    // False stops the redirect page from loading; other navigations go ahead.
    auto answer = watch->match(nav.url);
    if (!answer) return true;
    emit_twitch_callback(app, *answer);
    // Closed from its own thread, so this navigation callback never waits on the window.
    std::thread([app] { close_twitch_sign_in(app); }).detach();
    return false;
  };
  shell::App shell_app = app;
  auto window = shell_app.create_window(config, options);
  if (!window) return core::unexpected("create twitch oauth window: " + window.error());
  if (GtkWindow* native = window->gtk_window()) {
    g_signal_connect_data(native, "destroy", G_CALLBACK(on_sign_in_destroyed),
                          new std::pair<shell::App, std::shared_ptr<TwitchSignInWatch>>(app, watch), free_held,
                          GConnectFlags(0));
  }
  VORN_INFO("vorn_desktop", "Opened Twitch OAuth follower window");
  return {};
}

} // namespace vorn
