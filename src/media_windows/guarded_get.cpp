#include "media_windows/guarded_get.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <vorn/core/curl_init.h>
#include <vorn/core/text.h>
#include <vorn/core/whatwg_url.h>

namespace vorn {

namespace {

struct Transfer {
  const FetchNetwork* network = nullptr;
  const HeadHandler* on_head = nullptr;
  const BodyPieceHandler* on_body = nullptr;
  std::string base_url;
  long line_status = 0;
  std::optional<std::string> location;
  GuardedGetResult result;
};

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!download_address_allowed(&address->addr, address->addrlen, t->network->address_policy)) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx may precede the final one).
    t->line_status = 0;
    t->location.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
        status = status * 10 + (line[i] - '0');
      }
      t->line_status = status;
    }
    return length;
  }
  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    if (t->line_status < 200) return length;  // end of an interim head
    t->result.status = t->line_status;
    t->result.head_received = true;
    if (t->line_status >= 300 && t->line_status < 400 && t->location) {
      if (auto base = core::whatwg::parse(t->base_url); base) {
        if (auto target = core::whatwg::parse(*t->location, &base.value()); target) t->result.location = target.value().href();
      }
    }
    if (!(*t->on_head)(t->result.status)) {
      t->result.stopped = true;
      return 0;
    }
    return length;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && core::ascii_iequals(trimmed.substr(0, colon), "location")) {
    t->location = std::string(trim_http_space(trimmed.substr(colon + 1)));
  }
  return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->result.stopped) return 0;
  if (!(*t->on_body)(std::string_view(data, length))) {
    t->result.stopped = true;
    return 0;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

SlistPtr make_list(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& item : items) list = curl_slist_append(list, item.c_str());
  return SlistPtr(list);
}

} // namespace

GuardedGetResult guarded_get(const GuardedGetRequest& request, const FetchNetwork& network,
                             const HeadHandler& on_head, const BodyPieceHandler& on_body,
                             std::string* build_error) {
  Transfer t;
  t.network = &network;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.base_url = request.url;
  if (!core::ensure_curl_initialised()) {
    t.result.error = core::with_curl_reason("libcurl could not be initialised");
    if (build_error) *build_error = *t.result.error;
    return t.result;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    if (build_error) *build_error = "libcurl could not make a transfer handle";
    t.result.error = "libcurl could not make a transfer handle";
    return t.result;
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline -
                                                                                std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    t.result.error = "Operation timed out";
    return t.result;
  }
  std::vector<std::string> header_lines;
  header_lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) header_lines.push_back(name + ": " + value);
  const SlistPtr headers = make_list(header_lines);
  const SlistPtr resolve = make_list(network.resolve);
  const SlistPtr connect_to = make_list(network.connect_to);
  char error_text[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  // No proxy: the guard must see the address actually connected to.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (network.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, network.ca_file->c_str());

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK && !t.result.stopped) {
    t.result.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }
  return t.result;
}

} // namespace vorn
