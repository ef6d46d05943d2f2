#pragma once

// One HTTP(S) GET (or HEAD) on libcurl, streamed to a handler: the final response head
// (after any redirects the request follows), the body piece by piece, and a
// regular tick while the transfer runs, so a caller keeps its own deadlines
// and can stop the transfer from any of the three.
//
// No proxy is used unless one is given or the request asks for the
// environment's (http_proxy, https_proxy, no_proxy, …).
//
// Thread-safety: http_fetch blocks the calling thread for the whole transfer
// (blocking pool or a thread of the caller's own); the handler is called on
// that thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::core {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HttpHeaderList headers;  // sent in order, one line each
  std::string user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;  // from connecting to the last body byte
  bool follow_redirects = false;
  long max_redirects = 10;
  bool ipv4_only = false;  // binds the local address to 0.0.0.0
  bool verify_peer = true;
  bool verify_host = true;
  std::optional<std::string> proxy;    // every scheme through it
  std::optional<std::string> ca_file;  // trust anchors in place of the system's
  // With no `proxy`, take one from the environment as curl's own tools do,
  // for downloads that must keep working behind a user's proxy.
  bool environment_proxy = false;
  // The request and any redirect it follows use https alone (plain http is
  // refused as an unsupported protocol).
  bool https_only = false;
  // A HEAD in place of the GET: the handler gets the head and no body.
  bool head_only = false;
  // A transfer slower than 1 byte/s for this long fails ("Operation too
  // slow…"); counted in whole seconds, at least one.
  std::optional<std::chrono::milliseconds> stall_limit;
  // A body announced as longer than this fails before any of it arrives
  // ("Maximum file size exceeded"); a body without a length is the
  // handler's to bound.
  std::optional<std::uint64_t> max_body_bytes;
};

struct HttpHead {
  long status = 0;
  HttpHeaderList headers;                    // as received, names as written
  std::optional<std::uint64_t> body_length;  // what the client knows of the body's exact length

  // The first header of that name, compared without case.
  [[nodiscard]] const std::string* find(std::string_view name) const;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // false stops the transfer (reported as `stopped`).
  virtual bool on_head(const HttpHead& head) = 0;
  virtual bool on_body(std::string_view piece) = 0;
  // Called about every few hundred milliseconds, also while nothing arrives.
  virtual bool on_tick() { return true; }
};

struct HttpFailure {
  enum class Kind { stopped, client, transfer };
  Kind kind = Kind::transfer;
  std::string text;  // the client's message
};

[[nodiscard]] Expected<void, HttpFailure> http_fetch(const HttpRequest& request, HttpHandler& handler);

// "404 Not Found"; "<code> <unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string http_status_text(long status);
// The standard phrase alone, empty when there is none.
[[nodiscard]] std::string_view http_reason_phrase(long status);

// Visible ASCII (32..126) or TAB only: a header value that can be read as text.
[[nodiscard]] bool is_visible_header_text(std::string_view value);

// A valid header name (an RFC 9110 token).
[[nodiscard]] bool is_header_name(std::string_view name);

// The URL's text with any user name and password removed, for logs.
[[nodiscard]] std::string redact_url_credentials(std::string_view url);

} // namespace vorn::core
