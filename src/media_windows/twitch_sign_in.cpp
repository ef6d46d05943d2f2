#include "media_windows/twitch_sign_in.h"

#include <thread>

#include "vorn/core/log.h"

namespace vorn {

namespace {

namespace whatwg = core::whatwg;

std::optional<std::string> first_value(const whatwg::FormPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

bool same_endpoint(const whatwg::Url& a, const whatwg::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.pathname() == b.pathname();
}

} // namespace

core::Expected<TwitchSignInRequest, std::string> read_twitch_sign_in_request(std::string_view auth_url) {
  auto auth = whatwg::parse(auth_url);
  if (!auth) return core::unexpected("invalid auth url: " + auth.error());
  if (auth->scheme != "https" || auth->host != kTwitchAuthorizeHost || auth->port.has_value() ||
      !auth->username.empty() || !auth->password.empty()) {
    return core::unexpected(std::string("auth_url must be https on id.twitch.tv"));
  }
  const auto pairs = whatwg::form_urlencoded_parse(auth->query.value_or(""));
  auto redirect_text = first_value(pairs, "redirect_uri");
  if (!redirect_text) return core::unexpected(std::string("auth_url missing redirect_uri"));
  // An empty redirect would match every navigation of the pop-up.
  if (redirect_text->empty()) return core::unexpected(std::string("auth_url redirect_uri is empty"));
  auto redirect = whatwg::parse(*redirect_text);
  if (!redirect) return core::unexpected("invalid redirect_uri: " + redirect.error());
  if (redirect->scheme != "https" && redirect->scheme != "http") {
    return core::unexpected(std::string("invalid redirect_uri: not an http or https address"));
  }
  return TwitchSignInRequest{std::move(*auth), std::move(*redirect), first_value(pairs, "state")};
}

nlohmann::ordered_json to_json(const TwitchOAuthCallback& callback) {
  const auto value = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = value(callback.code);
  out["state"] = value(callback.state);
  out["error"] = value(callback.error);
  return out;
}

std::optional<TwitchOAuthCallback> TwitchSignInWatch::match(std::string_view url) {
  auto target = whatwg::parse(url);
  if (!target || !same_endpoint(*target, request_.redirect)) return std::nullopt;
  TwitchOAuthCallback answer;
  for (auto& [name, value] : whatwg::form_urlencoded_parse(target->query.value_or(""))) {
    if (name == "code") answer.code = std::move(value);
    else if (name == "state") answer.state = std::move(value);
    else if (name == "error") answer.error = std::move(value);
  }
  if (answer.state != request_.state) {
    // Not the answer to the sign-in this pop-up started: its code is not passed on.
    answer.code.reset();
    answer.error = std::string(kStateMismatch);
  }
  completed_.store(true);
  return answer;
}

void close_twitch_sign_in(const shell::App& app) {
  app.run_on_main_thread([app] {
    if (auto window = app.window(kTwitchSignInLabel)) (void)window->close();
  });
}

namespace {

void on_sign_in_destroyed(GtkWidget*, gpointer data) {
  auto* held = static_cast<std::pair<shell::App, std::shared_ptr<TwitchSignInWatch>>*>(data);
  if (!held->second->completed()) (void)held->first.emit(kTwitchCancelledEvent, nullptr);
}

void free_held(gpointer data, GClosure*) {
  delete static_cast<std::pair<shell::App, std::shared_ptr<TwitchSignInWatch>>*>(data);
}

} // namespace

core::Expected<void, std::string> open_twitch_sign_in(const shell::App& app, std::string_view auth_url) {
  auto request = read_twitch_sign_in_request(auth_url);
  if (!request) return core::unexpected(request.error());
  if (auto open = app.window(kTwitchSignInLabel)) {
    (void)open->set_focus();
    return {};
  }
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
    auto answer = watch->match(nav.url);
    if (!answer) return true;
    (void)app.emit(kTwitchCallbackEvent, nlohmann::json::parse(to_json(*answer).dump()));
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
