/*
 * Hook bodies that let page loads and window events pass without effect and answer each studio
 * request with the same plain-text 404, whatever was asked for.
 */
#include "lib/shell_hooks.h"

#include <string>

namespace vorn {

namespace {
constexpr int kHttpNotFound = 404;
} // namespace

void on_page_load(const shell::Webview&, const shell::PageLoadEvent&) {}

void on_window_event(const shell::WebviewWindow&, shell::WindowEvent&) {}

shell::AssetResponse studio_scheme_handler(const shell::AssetRequest&) {
  const std::string text = "The studio is not available in this build";
  return shell::AssetResponse{kHttpNotFound,
                              {{"Content-Type", "text/plain"}},
                              std::vector<std::uint8_t>(text.begin(), text.end())};
}

} // namespace vorn
