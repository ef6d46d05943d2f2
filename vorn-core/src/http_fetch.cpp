#include "vorn/core/http_fetch.h"

#include <algorithm>
#include <array>
#include <memory>

#include <curl/curl.h>

#include "vorn/core/curl_init.h"
#include "vorn/core/text.h"

namespace vorn::core {

namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpHandler* handler = nullptr;
  CURL* curl = nullptr;
  HttpHead block;
  bool in_block = false;
  bool head_sent = false;
  bool stopped = false;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (t.stopped) return 0;
    if (line.starts_with("HTTP/")) {
      t.block = HttpHead{};
      t.in_block = true;
      return length;
    }
    line = trim_ascii_end(line);
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && t.in_block) {
        t.block.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim_ascii(line.substr(colon + 1))));
      }
      return length;
    }
    // End of one head: skip interim answers and the redirects curl follows.
    t.in_block = false;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.block.status = status;
    if (status < 200) return length;
    if (t.request->follow_redirects && status >= 300 && status < 400 && t.block.find("location") != nullptr) {
      return length;
    }
    curl_off_t body_length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &body_length);
    if (body_length >= 0) t.block.body_length = static_cast<std::uint64_t>(body_length);
    t.head_sent = true;
    if (!t.handler->on_head(t.block)) {
      t.stopped = true;
      return 0;
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (t.stopped) return 0;
    if (!t.handler->on_body(std::string_view(data, length))) {
      t.stopped = true;
      return 0;
    }
    return length;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.stopped) return 1;
    if (!t.handler->on_tick()) {
      t.stopped = true;
      return 1;
    }
    return 0;
  }
};

} // namespace

const std::string* HttpHead::find(std::string_view name) const {
  const auto lowered = ascii_lowercase(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lowercase(key) == lowered) return &value;
  }
  return nullptr;
}

Expected<void, HttpFailure> http_fetch(const HttpRequest& request, HttpHandler& handler) {
  if (!ensure_curl_initialised()) {
    return unexpected(HttpFailure{HttpFailure::Kind::client, with_curl_reason("could not start the HTTP client")});
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return unexpected(HttpFailure{HttpFailure::Kind::client, with_curl_reason("could not start the HTTP client")});
  Transfer transfer;
  transfer.request = &request;
  transfer.handler = &handler;
  transfer.curl = curl.get();
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // curl adds an Accept of its own unless told otherwise.
  bool has_accept = false;
  for (const auto& header : request.headers) has_accept = has_accept || ascii_lowercase(header.first) == "accept";
  if (!has_accept) header_list.reset(curl_slist_append(header_list.release(), "Accept:"));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (request.head_only) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  if (request.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  if (request.ipv4_only) {
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(c, CURLOPT_INTERFACE, "host!0.0.0.0");
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.verify_peer ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.verify_host ? 2L : 0L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
  } else if (!request.environment_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (request.stall_limit) {
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*request.stall_limit).count());
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, seconds));
  }
  if (request.max_body_bytes) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());

  const CURLcode code = curl_easy_perform(c);
  if (transfer.stopped) return unexpected(HttpFailure{HttpFailure::Kind::stopped, "stopped"});
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
    const auto kind = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT || code == CURLE_COULDNT_RESOLVE_PROXY
                          ? HttpFailure::Kind::client
                          : HttpFailure::Kind::transfer;
    return unexpected(HttpFailure{kind, std::move(text)});
  }
  if (!transfer.head_sent) return unexpected(HttpFailure{HttpFailure::Kind::transfer, "no response head"});
  return {};
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string http_status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

bool is_visible_header_text(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string redact_url_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority = url.substr(authority_start, authority_end == std::string_view::npos ? url.npos
                                                                                               : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
}

} // namespace vorn::core
