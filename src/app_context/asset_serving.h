#pragma once

// How the application scheme answers a web view's request from the embedded
// asset table: path clean-up, the fallbacks that let the interface's own router
// handle deep paths, the page policy that admits the bundle's scripts, and the
// content type.
//
// The window shell calls `serve_app_asset` from its scheme handler with the
// part of the request URL that follows the application's origin; the function
// touches nothing but the table and the log, so any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/asset_table.h"
#include "vorn/core/utf8.h"

namespace vorn {

inline constexpr std::uint16_t kHttpOk = 200;
// Answered when not even the index page can be read (a damaged build).
inline constexpr std::uint16_t kHttpNotFound = 404;

struct AssetResponse {
  std::uint16_t status = kHttpOk;
  // "Content-Type", plus "Content-Security-Policy" on pages.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // The table key that answered ("/index.html" after a fallback); empty on
  // failure.
  std::string served_key;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request. `url_tail` is everything after the origin, query and
// fragment included ("" for the origin itself, "/studio", "/index.html?x=1").
// `content_security_policy` is the configured policy, or nothing when the
// configuration carries none (then pages get no policy header). Never fails
// silently: a miss of every fallback logs an error and answers 404.
[[nodiscard]] AssetResponse serve_app_asset(
    const Assets& assets, const std::optional<std::string>& content_security_policy,
    std::string_view url_tail);

// The requested path of steps 1 to 4: query and fragment cut, one trailing "/"
// removed, percent-decoded (invalid UTF-8 becomes U+FFFD), "" made
// "index.html", one leading "/" removed.
[[nodiscard]] std::string requested_asset_path(std::string_view url_tail);

// The configured policy with 'self' and the page's script hashes added to
// script-src; style-src and every other directive are left as they are.
[[nodiscard]] std::string page_policy(std::string_view configured,
                                      const std::vector<PolicyHash>& hashes);

// Content type from the requested path's extension, then from the body's
// leading bytes, then from the extension again ("text/html" when nothing
// matches).
[[nodiscard]] std::string content_type_for(std::string_view requested_path,
                                           std::span<const std::uint8_t> body);

using core::utf8_lossy;

} // namespace vorn
