#pragma once

// The application's own URL scheme and the pluggable function that answers it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::shell {

// Pages of this scheme are the application's own: only they get the invoke API.
inline constexpr std::string_view kAppScheme = "vorn-app";
inline constexpr std::string_view kAppOrigin = "vorn-app://localhost";

struct AssetRequest {
  std::string uri;     // the whole request URL
  std::string path;    // its path, still percent-encoded, with query and fragment removed
  std::string url_tail;  // everything after "scheme://host": path, query and fragment
  std::string method;  // "GET" unless the page said otherwise
  std::string webview_label;
};

struct AssetResponse {
  int status = 200;
  // Sent as given; "Content-Type" also sets the response's MIME type and
  // "Content-Security-Policy" applies to the page.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Called on the main thread for every request of the scheme it serves.
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

} // namespace vorn::shell
