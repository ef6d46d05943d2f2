#include "media_windows/theater_window.h"

#include <glib.h>

#include <string>

#include "vorn/core/log.h"
#include "vorn/shell/assets.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop_lib::theater_window";
constexpr std::string_view kAppHost = "localhost";
constexpr double kViewerWidth = 960;
constexpr double kViewerHeight = 540;

struct Viewer {
  std::string_view path;
  std::string_view label;
  std::string_view title;
};

constexpr Viewer kViewers[] = {
    {"/theater-popout.html", kTheaterViewerLabel, "Vorn Theater"},
    {"/stream-pip.html", kStreamPipViewerLabel, "Vorn Picture in Picture"},
};

[[nodiscard]] const Viewer* viewer_for(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const std::string path = g_uri_get_path(uri);
  const bool own_origin = scheme != nullptr && scheme == shell::kAppScheme && host != nullptr &&
                          g_ascii_strcasecmp(host, std::string(kAppHost).c_str()) == 0 &&
                          g_uri_get_port(uri) == -1 && g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  if (!own_origin) return nullptr;
  for (const auto& viewer : kViewers) {
    if (path == viewer.path) return &viewer;
  }
  return nullptr;
}

} // namespace

std::optional<std::string_view> viewer_label_for(std::string_view url) {
  const Viewer* viewer = viewer_for(url);
  if (viewer == nullptr) return std::nullopt;
  return viewer->label;
}

shell::NewWindowResponse open_theater_window(const shell::App& app, const shell::NewWindowRequest& request) {
  const shell::NewWindowResponse deny{shell::NewWindowResponse::Kind::deny, std::nullopt};
  const Viewer* viewer = viewer_for(request.url);
  if (viewer == nullptr) {
    VORN_WARN(kLogTarget, kTheaterRefusedNotOwnPage, {"url", request.url});
    return deny;
  }
  if (app.window(kTheaterViewerLabel) || app.window(kStreamPipViewerLabel)) {
    VORN_WARN(kLogTarget, kTheaterRefusedAlreadyOpen, {"url", request.url});
    return deny;
  }
  shell::WindowConfig config;
  config.label = std::string(viewer->label);
  config.url = request.url;
  config.title = std::string(viewer->title);
  config.width = kViewerWidth;
  config.height = kViewerHeight;
  shell::App handle = app;
  auto window = handle.create_window(config, shell::CreateOptions{request.opener});
  if (!window) {
    VORN_WARN(kLogTarget, "Could not open the viewer window", {"error", window.error()});
    return deny;
  }
  return shell::NewWindowResponse{shell::NewWindowResponse::Kind::create, std::move(window).value()};
}

} // namespace vorn
