#include "app/webview_policy.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "records/desktop_log.h"
#include "media_windows/theater_window.h"
#include "mini_browser/open_externally.h"
#include "vorn/core/log.h"
#include "vorn/shell/assets.h"

namespace vorn {

namespace {

constexpr std::string_view kAboutBlank = "about:blank";
constexpr std::string_view kAppHost = "localhost";
constexpr std::string_view kSteamScheme = "steam";
// Apple's main domain counts with its subdomains; the others by subdomain only.
constexpr std::string_view kAppleMainDomain = "apple.com";
constexpr std::string_view kAppleSubdomainOnly[] = {"cdn-apple.com", "apple-cloudkit.com", "icloud.com"};

[[nodiscard]] std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return out;
}

// The scheme as written before the first ':', lower-cased; empty without one.
[[nodiscard]] std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return ascii_lower(url.substr(0, colon));
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, empty without one
  std::string path;
  bool plain_authority = true;  // no user info, no port
};

[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = ascii_lower(g_uri_get_scheme(uri));
  parts.host = g_uri_get_host(uri) != nullptr ? ascii_lower(g_uri_get_host(uri)) : "";
  parts.path = g_uri_get_path(uri);
  parts.plain_authority = g_uri_get_userinfo(uri) == nullptr && g_uri_get_port(uri) == -1;
  g_uri_unref(uri);
  return parts;
}

[[nodiscard]] bool is_subdomain_of(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

[[nodiscard]] bool is_own_page(std::string_view url) {
  if (url == kAboutBlank) return true;
  auto parts = split_url(url);
  return parts && parts->scheme == shell::kAppScheme && parts->host == kAppHost && parts->plain_authority;
}

[[nodiscard]] bool is_viewer_path(std::string_view url) {
  auto parts = split_url(url);
  return parts && (parts->path == kStreamPipPath || parts->path == kTheaterPopoutPath);
}

} // namespace

bool is_apple_auth_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || parts->scheme != "https") return false;
  const std::string_view host = parts->host;
  if (host == kAppleMainDomain || is_subdomain_of(host, kAppleMainDomain)) return true;
  return std::any_of(std::begin(kAppleSubdomainOnly), std::end(kAppleSubdomainOnly),
                     [&](std::string_view domain) { return is_subdomain_of(host, domain); });
}

bool on_navigation(const shell::App& app, std::string_view url, bool followed_link) {
  if (scheme_of(url) == kSteamScheme) {
    VORN_INFO(kDesktopLogTarget, "refused a steam:// navigation in the main window");
    return false;
  }
  if (!followed_link) return true;
  if (is_own_page(url)) return true;
  const std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https") {
    // The main webview never leaves the interface; the link goes to the browser.
    (void)should_open_externally(app, url);
    VORN_DEBUG(kDesktopLogTarget, "kept the main window on the interface", {"url", url});
    return false;
  }
  VORN_DEBUG(kDesktopLogTarget, "refused a navigation in the main window", {"url", url});
  return false;
}

shell::NewWindowResponse on_new_window(const shell::App& app, const shell::NewWindowRequest& request) {
  if (is_viewer_path(request.url)) return open_theater_window(app, request);
  if (is_apple_auth_url(request.url)) {
    VORN_INFO(kDesktopLogTarget, "allowing Apple Music / Apple ID auth popup", {"url", request.url});
    return shell::NewWindowResponse{shell::NewWindowResponse::Kind::allow, std::nullopt};
  }
  if (!should_open_externally(app, request.url)) {
    VORN_DEBUG(kDesktopLogTarget, "denying window.open", {"url", request.url});
  }
  return shell::NewWindowResponse{shell::NewWindowResponse::Kind::deny, std::nullopt};
}

} // namespace vorn
