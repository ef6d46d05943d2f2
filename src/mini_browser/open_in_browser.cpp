#include "mini_browser/open_in_browser.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "mini_browser/activation_token.h"
#include "mini_browser/last_user_input.h"
#include "mini_browser/system_opener.h"
#include "vorn/core/log.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"
#include "vorn/core/whatwg_url.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";

// The default display's launch context, or null.
GdkAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr ? gdk_display_get_app_launch_context(display) : nullptr;
}

std::string host_of(const std::string& url) {
  auto parsed = core::whatwg::parse(url);
  return parsed ? parsed->hostname() : std::string();
}

} // namespace

std::optional<std::string> browser_name_from_desktop_id(std::string_view desktop_id) {
  std::string_view name = core::trim_unicode(desktop_id);
  if (name.ends_with(".desktop")) name.remove_suffix(8);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool gdk_display_is_wayland() {
  if (const char* backend = std::getenv("GDK_BACKEND"); backend != nullptr && core::is_valid_utf8(backend)) {
    return core::ascii_iequals(backend, "wayland");
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  const char* name = gdk_display_get_name(display);
  return name != nullptr && core::ascii_lowercase(name).find("wayland") != std::string::npos;
}

void query_default_browser(const std::string& scheme, core::ReplySender<DefaultBrowserInfo>& reply) {
  if (!reply.receiver_alive()) return;
  DefaultBrowserInfo info;
  info.gdk_on_wayland = gdk_display_is_wayland();
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler != nullptr) {
    if (const char* id = g_app_info_get_id(handler)) info.browser_name = browser_name_from_desktop_id(id);
  }
  GdkAppLaunchContext* context = launch_context();
  if (handler != nullptr && context != nullptr) {
    gdk_app_launch_context_set_timestamp(context, last_user_input_time());
    if (char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), handler, nullptr)) {
      info.startup_token = id;
      g_free(id);
    }
  }
  const std::optional<std::string> token = info.startup_token;
  // The waiting side gave up meanwhile: end the desktop's startup notification.
  if (!reply.send(std::move(info)) && token && context != nullptr) {
    g_app_launch_context_launch_failed(G_APP_LAUNCH_CONTEXT(context), token->c_str());
  }
  if (context != nullptr) g_object_unref(context);
  if (handler != nullptr) g_object_unref(handler);
}

void cancel_launch_notification(const shell::App& app, std::string token) {
  app.run_on_main_thread([token = std::move(token)] {
    if (GdkAppLaunchContext* context = launch_context()) {
      g_app_launch_context_launch_failed(G_APP_LAUNCH_CONTEXT(context), token.c_str());
      g_object_unref(context);
    }
  });
}

OpenerOutcome open_with_activation(const std::string& url, const DefaultBrowserInfo& info,
                                   const ActivationTokenRequest& request_token, const SystemOpen& open) {
  OpenerOutcome out;
  if (info.gdk_on_wayland) {
    // GDK's own id is an xdg-activation token here.
    out.outcome = open(url, std::nullopt, info.startup_token);
    out.activation = info.startup_token ? "gtk-wayland" : "none";
    return out;
  }
  if (auto token = request_token(info.browser_name)) {
    out.outcome = open(url, std::nullopt, token);
    out.activation = "wayland-token";
    return out;
  }
  out.outcome = open(url, info.startup_token, std::nullopt);
  out.activation = info.startup_token ? "x11-startup" : "none";
  out.startup_id_passed = info.startup_token.has_value();
  return out;
}

core::Expected<std::string, std::string> open_in_browser(const shell::App* app, const std::string& url,
                                                         const core::ChildEnvInputs& inputs) {
  const auto started = std::chrono::steady_clock::now();
  const std::string host = host_of(url);

  DefaultBrowserInfo info;
  const auto colon = url.find(':');
  if (app != nullptr && colon != std::string::npos) {
    auto [sender, receiver] = core::make_reply<DefaultBrowserInfo>();
    auto shared = std::make_shared<core::ReplySender<DefaultBrowserInfo>>(std::move(sender));
    app->run_on_main_thread([shared, scheme = core::ascii_lowercase(url.substr(0, colon))] {
      query_default_browser(scheme, *shared);
    });
    if (auto answer = receiver.wait_for(kDefaultBrowserWait)) info = std::move(*answer);
  }

  OpenerOutcome result;
  try {
    result = open_with_activation(
        url, info, [](const std::optional<std::string>& app_id) { return request_activation_token(app_id); },
        [&](const std::string& link, const std::optional<std::string>& startup_id,
            const std::optional<std::string>& token) {
          return mini_browser::open_with_system_opener(link, startup_id, token, core::current_environment(),
                                                       inputs);
        });
  } catch (const std::exception& e) {
    result = OpenerOutcome{core::unexpected("opener task failed: " + std::string(e.what())), "none", false};
  }

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (result.outcome) {
    VORN_INFO(kLogTarget, "opened link in the browser", {"host", host}, {"via", *result.outcome},
              {"activation", result.activation}, {"browser", info.browser_name.value_or("unknown")},
              {"elapsed_ms", elapsed_ms});
  } else {
    VORN_WARN(kLogTarget, "could not open link in the browser", {"host", host}, {"error", result.outcome.error()},
              {"activation", result.activation}, {"elapsed_ms", elapsed_ms});
  }
  // A startup id no program consumed ends here.
  if (info.startup_token && app != nullptr &&
      (!result.outcome || !(result.startup_id_passed || info.gdk_on_wayland))) {
    cancel_launch_notification(*app, *info.startup_token);
  }
  return std::move(result.outcome);
}

} // namespace vorn
