#pragma once

// One real shell for the media windows' display tests (one per process):
// a main window on a page of the application's own origin (so pages can
// listen to events), and the Studio's scheme over a small asset table.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_windows/studio.h"
#include "temp_dir.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn::testing {

// Runs the main loop a little longer, for events that must not come.
inline void settle(std::chrono::milliseconds for_ms = std::chrono::milliseconds(500)) {
  const auto end = std::chrono::steady_clock::now() + for_ms;
  pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

// The embedded web interface as the Studio sees it: a few named files.
class MapAssets final : public Assets {
 public:
  std::map<std::string, std::string, std::less<>> files;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) const override {
    std::string key(path);
    if (!key.starts_with('/')) key.insert(key.begin(), '/');
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  [[nodiscard]] std::vector<PolicyHash> page_hashes(std::string_view) const override { return {}; }
};

inline constexpr const char* kAppPage = "<!doctype html><html><body>app</body></html>";

struct ShellWorld {
  TempDir data;
  MapAssets studio_assets;
  std::optional<shell::App> app;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  ShellWorld() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    studio_assets.files = {
        {"/studio.html", "<!doctype html><html><head><title>Studio</title></head><body>studio</body></html>"},
        {"/studio/assets/app.js", "window.studioLoaded = true;"},
        {"/studio/assets/LICENSE", "MIT"},
        {"/assets/x.css", "body{}"},
    };
    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      const std::string page = kAppPage;
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, {page.begin(), page.end()}};
    });
    builder.uri_scheme("vornstudio",
                       [this](const shell::AssetRequest& request) { return serve_studio_asset(studio_assets, request.path); });
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app = *built;
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    auto window = app->create_window(main);
    if (!window) {
      ADD_FAILURE() << window.error();
      return;
    }
    if (!wait_page_loaded(window->webview()->native())) ADD_FAILURE() << "the main page did not load";
    for (const char* name : {"twitch-oauth:callback", "twitch-oauth:cancelled"}) {
      app->listen(name, [this, name](const shell::Event& event) { events.emplace_back(name, event.payload); });
    }
  }

  int count(const std::string& name) const {
    int n = 0;
    for (const auto& e : events) n += e.first == name ? 1 : 0;
    return n;
  }
};

inline ShellWorld& shell_world() {
  static ShellWorld instance;
  return instance;
}

// Starts recording the page's events of these names into window.__seen.
inline bool listen_in_page(WebKitWebView* view, const std::vector<std::string>& names) {
  std::string body = "window.__seen = window.__seen || [];";
  for (const auto& name : names) {
    body += "await window.__VORN__.event.listen(" + nlohmann::json(name).dump() +
            ", (e) => window.__seen.push([" + nlohmann::json(name).dump() + ", e.payload]));";
  }
  body += "return true;";
  auto done = call_in_page(view, body);
  return done && *done == true;
}

// The events recorded so far (and clears them).
inline nlohmann::json seen_in_page(WebKitWebView* view) {
  auto seen = call_in_page(view, "const s = window.__seen || []; window.__seen = []; return s;");
  return seen ? *seen : nlohmann::json::array();
}

} // namespace vorn::testing
