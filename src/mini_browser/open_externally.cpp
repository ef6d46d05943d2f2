#include "mini_browser/open_externally.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "app_context/app_config.h"
#include "mini_browser/opener_worker.h"
#include "vorn/core/log.h"
#include "vorn/core/whatwg_url.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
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

bool PopupThrottle::pass() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (last_popup_open_ && now - *last_popup_open_ < std::chrono::seconds(1)) return false;
  last_popup_open_ = now;
  return true;
}

PopupThrottle& process_popup_throttle() {
  static core::SteadyClock clock;
  static PopupThrottle throttle(clock);
  return throttle;
}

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

bool should_open_externally(const shell::App& app, std::string_view url) {
  if (!is_external_web_url(url)) return false;
  if (!process_popup_throttle().pass()) return false;
  auto* worker = app.try_state<OpenerWorker>();
  if (worker == nullptr) return false;
  const std::string target(url);
  std::string host;
  if (auto parsed = core::whatwg::parse(target)) host = parsed->hostname();
  const bool queued = worker->submit(
      target,
      [host](OpenerWorker::Outcome outcome) {
        if (!outcome) {
          VORN_WARN(kLogTarget, "could not open popup in the browser", {"host", host}, {"error", outcome.error()});
        } else {
          VORN_DEBUG(kLogTarget, "opened popup in the browser", {"host", host});
        }
      },
      app);
  if (!queued) VORN_WARN(kLogTarget, "could not open popup in the browser", {"host", host}, {"error", kOpenerBusy});
  return queued;
}

} // namespace vorn
