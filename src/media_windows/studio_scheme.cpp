/*
 * Answers a request path with an asset or a 404 page. serve_studio_asset turns the path into a key
 * with studio_asset_key, looks that key up and labels the bytes with studio_mime_type. No state is
 * kept between calls, and paths are compared as they come, without decoding percent escapes.
 */
#include "media_windows/studio_scheme.h"

#include <cstdint>
#include <vector>

#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr std::string_view kStudioPage = "/studio.html";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The request path is shown on the page; it is outside input.
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersand that begins an inserted escape is not
  // escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string not_found_page(std::string_view path) {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vorn Studio</title>
<style>
html, body { margin: 0; height: 100%; background: #0f1114; color: #e6e8ec; font: 14px system-ui, sans-serif; }
body { display: flex; align-items: center; justify-content: center; }
main { max-width: 34rem; padding: 2rem; }
p { color: #8a919e; line-height: 1.5; }
</style>
</head>
<body>
<main>
<h1>Studio assets not found</h1>
<p>No file is present at <code>)" +
         html_text(path) + R"(</code>.</p>
<p>In a development run this is expected: the Studio is served from the built web interface, not from the
development server. Build the application to use the Studio on the desktop, or open <code>/studio</code> in the web
application instead.</p>
</main>
</body>
</html>
)";
}

} // namespace

std::string_view studio_mime_type(std::string_view key) {
  const auto dot = key.rfind('.');
  // Without a dot the whole key is taken as the extension. With several, the last one decides:
  // "app.min.js" is matched as "js".
  const std::string_view ext = dot == std::string_view::npos ? key : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "webmanifest") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  // serve_studio_asset sends nosniff, so a browser will not run a script served with this fallback
  // type. A new script extension therefore needs its own line above.
  return "application/octet-stream";
}

std::string studio_asset_key(std::string_view path) {
  if (path.empty()) path = "/";
  // For example "/studio/rooms/5" becomes "/studio.html", while "/studio/assets/app.js" and
  // "/studiox" are kept as they are.
  if (path == "/" || path == "/studio" || (path.starts_with("/studio/") && !path.starts_with("/studio/assets/"))) {
    return std::string(kStudioPage);
  }
  return std::string(path);
}

shell::AssetResponse serve_studio_asset(const Assets& assets, std::string_view path) {
  // Kept apart from the key so that the log and the 404 page name the path asked for, not the
  // "/studio.html" it may have been mapped to.
  const std::string shown_path = path.empty() ? std::string("/") : std::string(path);
  const std::string key = studio_asset_key(path);
  auto found = assets.find_asset(key);
  if (!found) {
    // The second lookup drops the leading slashes, so an entry is found whether the table names it
    // "/studio.html" or "studio.html".
    std::string_view bare = key;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    found = assets.find_asset(bare);
  }
  if (found) {
    return shell::AssetResponse{200,
                                {{"Content-Type", std::string(studio_mime_type(key))},
                                 {"Cross-Origin-Opener-Policy", "same-origin"},
                                 {"Cross-Origin-Embedder-Policy", "require-corp"},
                                 {"X-Content-Type-Options", "nosniff"}},
                                std::move(*found)};
  }
  VORN_WARN(kLogTarget, "studio protocol: asset not found", {"path", shown_path});
  return shell::AssetResponse{404,
                              {{"Content-Type", "text/html"},
                               {"Cross-Origin-Opener-Policy", "same-origin"},
                               {"Cross-Origin-Embedder-Policy", "require-corp"}},
                              bytes_of(not_found_page(shown_path))};
}

} // namespace vorn
