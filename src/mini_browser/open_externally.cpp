#include "mini_browser/open_externally.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "app_context/app_config.h"
#include "mini_browser/activation_token.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop_lib::external_open";
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLocalhostSuffix = ".localhost";

[[nodiscard]] std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return out;
}

[[nodiscard]] bool has_control_or_space(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

[[nodiscard]] bool is_loopback_host(std::string_view host) {
  // GUri gives IPv6 literals without their brackets.
  return host == kLocalhost || host.ends_with(kLocalhostSuffix) || host == "127.0.0.1" || host == "::1";
}

} // namespace

bool is_external_web_url(std::string_view url) {
  if (url.empty() || has_control_or_space(url)) return false;
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const std::string scheme = g_uri_get_scheme(uri) != nullptr ? ascii_lower(g_uri_get_scheme(uri)) : "";
  const std::string host = g_uri_get_host(uri) != nullptr ? ascii_lower(g_uri_get_host(uri)) : "";
  g_uri_unref(uri);
  if (scheme != "http" && scheme != "https") return false;
  // A trailing dot names the same host.
  std::string_view bare = host;
  while (bare.ends_with('.')) bare.remove_suffix(1);
  return !bare.empty() && !is_loopback_host(bare);
}

bool should_open_externally(const shell::App&, std::string_view url) {
  if (!is_external_web_url(url)) return false;
  const std::string target(url);
  // argv form, found on PATH, never a shell; GLib reaps the child itself.
  gchar* argv[] = {const_cast<gchar*>(kSystemOpener), const_cast<gchar*>(target.c_str()), nullptr};
  // On Wayland the compositor's token lets the browser window take the focus.
  gchar** envp = g_get_environ();
  if (auto token = request_activation_token(std::string(kAppIdentifier))) {
    envp = g_environ_setenv(envp, "XDG_ACTIVATION_TOKEN", token->c_str(), TRUE);
  }
  GError* error = nullptr;
  const gboolean started = g_spawn_async(nullptr, argv, envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                         nullptr, &error);
  g_strfreev(envp);
  if (!started) {
    VORN_WARN(kLogTarget, "Could not open the link in the system browser",
              {"error", error != nullptr ? error->message : "unknown"});
    g_clear_error(&error);
    return false;
  }
  return true;
}

} // namespace vorn
