/*
 * Serves Apple media to the application's pages through an HTTP server on the loopback address.
 * proxy_url() checks a URL, starts the listener on first use and returns an address made of a
 * per-run secret and the encoded URL. The accept loop hands connections to worker threads, which
 * check the request head, decode the URL and fetch it over HTTPS. Playlists are collected whole
 * and their links rewritten to lead back here, while other bodies can be streamed on as they
 * arrive. The workers hold the shared state by shared pointer, so it outlives the proxy object
 * while a request is still running.
 */
#include "local_services/hls_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <vorn/core/base64.h>
#include <vorn/core/curl_init.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/hex.h>
#include <vorn/core/log.h>
#include <vorn/core/socket_io.h>
#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

#include "local_services/streamdeck_request.h"

namespace vorn {

namespace {

namespace url = core::whatwg;
using Clock = std::chrono::steady_clock;

// True for real subdomains only: with the domain `example.com`, `a.example.com` passes, while
// `example.com` itself and `badexample.com` do not. The size test comes first and keeps the index
// from wrapping below zero.
bool ends_with_dot(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string lower_path(const url::Url& u) { return core::ascii_lowercase(u.pathname()); }

// Looks at the path alone: `/a/LIST.M3U8?x=1` counts, a query that ends in `.m3u8` does not.
bool is_playlist_path(const url::Url& u) { return lower_path(u).ends_with(".m3u8"); }

HlsAnswer plain(int status, std::string reason, std::string body) {
  return HlsAnswer{status, std::move(reason), "text/plain", std::move(body)};
}

// Takes relative and absolute references alike. Nothing comes back when the reference does not
// parse or leads to a host outside the allowed ones; the rewriting callers then leave it as
// written.
std::optional<url::Url> resolve_allowed(std::string_view ref, const url::Url& base) {
  auto resolved = url::parse(ref, &base);
  if (!resolved || !resolved->host || !is_allowed_media_host(*resolved->host)) return std::nullopt;
  return std::move(*resolved);
}

// The address a plain relative segment name resolves against: the
// playlist's URL without its last path segment, query and fragment.
std::string playlist_directory(const url::Url& playlist) {
  url::Url directory = playlist;
  directory.query.reset();
  directory.fragment.reset();
  // Clearing the last segment instead of removing it keeps the closing slash: `/a/list.m3u8?x=1`
  // becomes `/a/`.
  if (!directory.path.empty()) directory.path.back().clear();
  return directory.href();
}

// A reference of characters that never need escaping, a path not starting
// with "/" and without dot segments, and perhaps a query: it resolves to the
// playlist's directory followed by itself, which most segment lines are, so
// they skip the parse.
bool plain_relative_reference(std::string_view ref) {
  // The percent sign is left out on purpose, since a URL parser also takes `%2e%2e` for a dot
  // segment. A colon is missing too, so a reference with a scheme goes through the full parse.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  const auto question = ref.find('?');
  const std::string_view path = ref.substr(0, question);
  if (path.empty() || path.front() == '/') return false;
  std::size_t segment_start = 0;
  // Runs one step past the end so that the last segment is tested like the others: `a/..` is
  // refused at its final `..`.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const auto segment = path.substr(segment_start, i - segment_start);
      if (segment == "." || segment == "..") return false;
      segment_start = i + 1;
    } else if (!plain(path[i])) {
      return false;
    }
  }
  if (question == std::string_view::npos) return true;
  for (char c : ref.substr(question + 1)) {
    if (!plain(c) && c != '=' && c != '&') return false;
  }
  return true;
}

// Rewrites the quoted URI attributes of one tag line's rest; false once
// `out` has grown past `max_bytes` (one line may hold millions of them).
bool rewrite_tag_rest(std::string_view rest, const url::Url& upstream, std::string_view base, std::string& out,
                      std::size_t max_bytes) {
  // Found wherever these characters occur, so attributes whose names merely end in URI are
  // rewritten as well.
  constexpr std::string_view kOpener = "URI=\"";
  for (;;) {
    if (out.size() > max_bytes) return false;
    const auto at = rest.find(kOpener);
    if (at == std::string_view::npos) {
      out += rest;
      return true;
    }
    out += rest.substr(0, at + kOpener.size());
    rest.remove_prefix(at + kOpener.size());
    const auto close = rest.find('"');
    // An unclosed quote has no value to resolve: the rest goes out as it came.
    if (close == std::string_view::npos) {
      out += rest;
      return true;
    }
    const std::string_view value = rest.substr(0, close);
    if (const auto resolved = resolve_allowed(value, upstream)) {
      out += proxy_url_for(base, *resolved);
    } else {
      out += value;
    }
    out += '"';
    rest.remove_prefix(close + 1);
  }
}

// --- the upstream fetch ---

struct Transfer {
  CURL* curl = nullptr;
  // The URL first asked for, also after redirects; its path helps to choose the content type.
  const url::Url* requested = nullptr;
  int client_fd = -1;  // -1: collect the whole body
  std::chrono::milliseconds answer_wait{0};
  Clock::time_point answer_deadline;  // set when the head goes out
  std::string body;
  bool too_large = false;
  bool decided = false;      // whether to stream was settled
  bool streaming = false;    // the head is out; body pieces go straight on
  bool client_gone = false;  // writing to the caller failed
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  bool encoded = false;  // a Content-Encoding other than identity: curl decodes it
};

std::string hls_head(int status, std::string_view reason, std::string_view type, std::size_t length);
// One sign is enough: the type, the requested path or the first line. A playlist that upstream
// labels `text/plain` is still recognised by its `#EXTM3U`.
bool is_playlist(std::string_view content_type, const url::Url& requested, std::string_view body) {
  return content_type.find("mpegurl") != std::string_view::npos || content_type.find("m3u8") != std::string_view::npos ||
         is_playlist_path(requested) || body.starts_with("#EXTM3U");
}

// Starts passing the body on once it is known to need no rewriting and its
// declared length fits the limit; otherwise the body keeps being collected.
bool start_streaming(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects and errors stay collected, because fetch_hls_answer still has to choose the answer
  // for them.
  if (status < 200 || status > 299) return false;
  // The declared length is the encoded one; the decoded body is collected
  // (and held to the limit) instead.
  if (t.encoded) return false;
  curl_off_t declared = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // Curl reports -1 for an unknown length. The head promises a Content-Length, so such a body
  // cannot be streamed.
  if (declared < 0 || static_cast<std::uint64_t>(declared) > kHlsMaxBodyBytes) return false;
  const std::string type = hls_content_type(*t.requested, t.content_type, t.body);
  if (is_playlist(type, *t.requested, t.body)) return false;
  t.streaming = true;
  // One deadline covers the whole rest of the body, not each piece of it.
  t.answer_deadline = Clock::now() + t.answer_wait;
  // The head and the first piece in one write: the caller wakes once for both.
  std::string first = hls_head(200, "OK", type, static_cast<std::size_t>(declared));
  first += t.body;
  if (!core::send_all_until(t.client_fd, first, t.answer_deadline)) t.client_gone = true;
  t.body.clear();
  // True even when the first write failed: on_body then sees client_gone and ends the transfer.
  return true;
}

// Curl's body callback. Returning anything other than `length` makes curl abort the transfer,
// which is how an oversized body or a departed caller stops it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->streaming) {
    if (!core::send_all_until(t->client_fd, std::string_view(data, length), t->answer_deadline)) t->client_gone = true;
    return t->client_gone ? 0 : length;
  }
  // The bytes counted are the decoded ones, so a small compressed body that unpacks past the limit
  // is stopped here as well.
  if (t->body.size() + length > kHlsMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, length);
  // Seven bytes tell a playlist by its first line.
  if (t->client_fd >= 0 && !t->decided && t->body.size() >= 7) {
    // Set before the attempt, so the choice is made once. A body that ends before its seventh byte
    // never gets here and stays collected.
    t->decided = true;
    if (start_streaming(*t) && t->client_gone) return 0;
  }
  return length;
}

// Curl's header callback: gets one line at a time with its line end still on it, the status line
// included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new response, for example the final one after an interim 1xx. Fields of
  // the response before it must not carry over.
  if (line.starts_with("HTTP/")) {
    t->content_type.reset();
    t->location.reset();
    t->encoded = false;
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string name = core::ascii_lowercase(core::trim_ascii(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "content-type") t->content_type = std::string(value);
  if (name == "location") t->location = std::string(value);
  if (name == "content-encoding" && !value.empty() && !core::ascii_iequals(value, "identity")) t->encoded = true;
  return length;
}

// Refuses control characters other than tab, CR and LF among them: the value is copied into the
// answer's head, where a line break would begin another header.
bool printable_header(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// --- the server ---


std::string hls_head(int status, std::string_view reason, std::string_view type, std::size_t length) {
  // Only the application's pages may read what the proxy fetched.
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nAccess-Control-Allow-Origin: " + std::string(kAppOrigin) +
         "\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: *"
         "\r\nVary: Origin\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// An answer marked `sent` already went out while it was fetched. For the rest, head and body share
// one deadline.
void write_hls_response(int fd, const HlsAnswer& answer, std::chrono::milliseconds wait) {
  if (answer.sent) return;
  const auto deadline = Clock::now() + wait;
  if (!core::send_all_until(fd, hls_head(answer.status, answer.reason, answer.content_type, answer.body.size()),
                            deadline)) {
    return;
  }
  (void)core::send_all_until(fd, answer.body, deadline);
}

// Collects bytes until parse_hls_head finds the blank line. When receive_until gives up first,
// nothing comes back and handle_hls_request closes the connection without an answer.
std::optional<HlsRequestHead> read_head(int fd, std::chrono::milliseconds wait) {
  std::string buffer;
  std::optional<HlsRequestHead> head;
  const bool whole = core::receive_until(
      fd, buffer, Clock::now() + wait,
      [&](const std::string& received, bool) {
        head = parse_hls_head(received);
        return head ? core::ReceiveStep::done : core::ReceiveStep::more;
      },
      kHlsMaxHeadBytes + 1);
  if (!whole) return std::nullopt;
  return head;
}

// Each refusal comes before any contact with upstream. The order of the tests decides which status
// the caller sees: host, origin, method, secret, token, then the URL itself.
HlsAnswer answer_request(const HlsRequestHead& head, const HlsProxy::Shared& shared, int fd) {
  // Host must be exactly the loopback address and port. A request under another name is refused
  // even when that name resolves to this machine.
  if (head.host != shared.host) return plain(403, "Forbidden", "forbidden host");
  // A missing Origin passes, as browsers leave it off some GET requests; one that is present has
  // to match.
  if (head.origin && *head.origin != kAppOrigin) return plain(403, "Forbidden", "forbidden origin");
  // A preflight needs only the headers that hls_head writes for each answer.
  if (head.method == "OPTIONS") return plain(204, "No Content", "");
  if (head.method != "GET") return plain(405, "Method Not Allowed", "method");
  // The secret is compared without an early exit, so how long a refusal takes
  // tells nothing of how much of a guess was right.
  if (head.target.size() <= shared.prefix.size() ||
      !streamdeck_tokens_equal(std::string_view(head.target).substr(0, shared.prefix.size()), shared.prefix)) {
    return plain(404, "Not Found", "not found");
  }
  std::string_view token = std::string_view(head.target).substr(shared.prefix.size());
  // A query is not part of the token: a target ending in `/v1/YWJj?x=1` gives `YWJj`.
  token = token.substr(0, token.find('?'));
  const auto decoded = decode_proxy_path(token);
  if (!decoded) return plain(400, "Bad Request", decoded.error());
  // The token is encoded, not signed, so it can hold a URL that never went through proxy_url. The
  // same rules are therefore applied again.
  const auto validated = validate_media_url(decoded.value());
  if (!validated) return plain(403, "Forbidden", validated.error());
  return fetch_hls_answer(validated.value(), shared, fd);
}

void handle_hls_request(int fd, const std::shared_ptr<HlsProxy::Shared>& shared) {
  // The proxy reads nothing but a head: the head's limit bounds the whole read.
  const auto wait = std::min<std::chrono::milliseconds>(shared->options.head_wait, shared->options.request_wait);
  if (const auto head = read_head(fd, wait)) {
    write_hls_response(fd, answer_request(*head, *shared, fd), shared->options.answer_wait);
  }
  ::close(fd);
}

// Accepts until the proxy stops, handing each connection it may serve to
// the connection threads.
void hls_accept_loop(int listener, const std::shared_ptr<HlsProxy::Shared>& shared) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Kept at once, before another call can change errno.
    const int error = errno;
    // The destructor sets the flag before it wakes accept, so a wake-up caused by it is seen here.
    if (shared->stop.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // These two say that the listener itself can no longer accept. Other errors may pass, such
      // as a shortage of descriptors, and the pause keeps the loop from spinning meanwhile.
      if (error == EBADF || error == EINVAL) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // never give up accepting
      continue;
    }
    // fetch_add gives the count before this connection: with a limit of 8, the ninth sees 8, takes
    // its count back and is closed unanswered.
    if (shared->connections.fetch_add(1) >= kHlsMaxConnections) {
      shared->connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    // Bodies go out piece by piece as they arrive: none waits for the
    // client's acknowledgement of the one before.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Counted before it is queued, so the queue never holds more than there
    // are threads and this loop never waits for it.
    const bool handed = shared->workers.submit([fd, shared] {
      handle_hls_request(fd, shared);
      // Comes after the descriptor was closed, so the count covers the worker's whole use of it.
      shared->connections.fetch_sub(1);
    });
    // A task that was not taken never runs, so its count and descriptor are released here.
    if (!handed) {
      shared->connections.fetch_sub(1);
      ::close(fd);
    }
  }
}

// Sixteen random bytes become 32 hex digits, which can stand in a URL path without escaping.
std::string random_secret() {
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(source() & 0xFF);
  return core::to_lower_hex(std::span<const std::uint8_t>(bytes));
}

} // namespace

// Keeps curl handles between requests. A handle holds on to its open connections, so using it
// again can save the TCP and TLS handshakes. Each handle has one user at a time: take() removes it
// from the list and give_back() returns it.
struct HlsUpstreamPool {
  // Enough for a player's segment and playlist fetches side by side.
  static constexpr std::size_t kIdleHandles = 4;

  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by mutex; the most recently used last

  HlsUpstreamPool() = default;
  HlsUpstreamPool(const HlsUpstreamPool&) = delete;
  HlsUpstreamPool& operator=(const HlsUpstreamPool&) = delete;
  ~HlsUpstreamPool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  // An idle handle (its connections still warm) or a new one.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last is the likeliest to still have an open connection.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    // Created outside the lock; null when curl cannot make one, which the caller has to test.
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard lock(mutex);
      // Limits the idle handles, not those in use: when six come back to an empty list, four stay
      // and two are closed.
      if (idle.size() < kIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

std::shared_ptr<HlsUpstreamPool> make_hls_upstream_pool() { return std::make_shared<HlsUpstreamPool>(); }

namespace {

// A handle of the pool for one request, returned to it afterwards.
class PooledHandle {
 public:
  // Works without a pool too; the handle then lives for this one request. get() can be null, and
  // the destructor allows for that.
  explicit PooledHandle(std::shared_ptr<HlsUpstreamPool> pool)
      : pool_(std::move(pool)), handle_(pool_ ? pool_->take() : curl_easy_init()) {}
  ~PooledHandle() {
    if (handle_ == nullptr) return;
    if (pool_) {
      pool_->give_back(handle_);
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  [[nodiscard]] CURL* get() const { return handle_; }

 private:
  std::shared_ptr<HlsUpstreamPool> pool_;
  CURL* handle_;
};

} // namespace

// The store host counts itself and with its subdomains. The other two domains count through their
// subdomains only, so their bare names are refused.
bool is_allowed_media_host(std::string_view host) {
  const std::string lower = core::ascii_lowercase(host);
  return lower == kAppleStoreHost || ends_with_dot(lower, kAppleStoreHost) || ends_with_dot(lower, kAppleMainDomain) ||
         ends_with_dot(lower, kAppleCdnDomain);
}

// The first rule broken gives the text, which reaches the user of proxy_url as its error and a
// requester as the body of a 403.
core::Expected<url::Url, std::string> validate_media_url(std::string_view text) {
  auto parsed = url::parse(core::trim_unicode(text));
  if (!parsed) return core::unexpected(std::string("invalid media url"));
  if (parsed->scheme != "https") return core::unexpected(std::string("media url must be https"));
  if (!parsed->host || parsed->host->empty()) return core::unexpected(std::string("media url missing host"));
  if (!is_allowed_media_host(*parsed->host)) {
    return core::unexpected(std::string("media host is not an allowed Apple CDN"));
  }
  return std::move(*parsed);
}

std::string proxy_url_for(std::string_view base, const url::Url& u) { return proxy_url_for_href(base, u.href()); }

// Trailing slashes of the base are dropped first, so the path never starts with two. The href
// `abc` becomes the base followed by `/v1/YWJj`.
std::string proxy_url_for_href(std::string_view base, std::string_view href) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/" + core::base64url_encode(href);
}

// Accepts only the unpadded form that proxy_url_for_href writes, so each URL has exactly one
// token.
core::Expected<std::string, std::string> decode_proxy_path(std::string_view token) {
  const auto refused = core::unexpected(std::string("invalid proxy path"));
  token = core::trim_unicode(token);
  // Four characters carry three bytes, and a single one left over cannot carry any: a token of 5
  // characters is refused, one of 6 can be valid.
  if (token.find('=') != std::string_view::npos || token.size() % 4 == 1) return refused;
  auto decoded = core::base64url_decode(token);
  // Re-encoding gives the token back only when no stray bits were left over.
  if (!decoded || core::base64url_encode(*decoded) != token || !core::is_valid_utf8(*decoded)) return refused;
  return std::move(*decoded);
}

// A printable upstream type wins, however general it is. Path ending and first line count only
// when that type is missing or has characters a header may not carry.
std::string hls_content_type(const url::Url& u, const std::optional<std::string>& content_type, std::string_view body) {
  if (content_type && printable_header(*content_type)) return *content_type;
  const std::string path = lower_path(u);
  if (path.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (body.starts_with("#EXTM3U")) return "application/vnd.apple.mpegurl";
  if (path.ends_with(".mp4") || path.ends_with(".m4s")) return "video/mp4";
  if (path.ends_with(".ts")) return "video/mp2t";
  return "application/octet-stream";
}

std::string rewrite_playlist(std::string_view text, const url::Url& upstream, std::string_view base) {
  // No string can be longer than this limit, so the result is present and can be dereferenced.
  return *rewrite_playlist_within(text, upstream, base, std::numeric_limits<std::size_t>::max());
}

// Goes line by line. Blank lines and tags without a colon are copied, tags with a colon get their
// quoted addresses rewritten, and other lines are taken as addresses themselves. Nothing comes
// back once the output exceeds `max_bytes`.
std::optional<std::string> rewrite_playlist_within(std::string_view text, const url::Url& upstream,
                                                   std::string_view base, std::size_t max_bytes) {
  std::string out;
  // A guess that spares regrowth, as encoding and the base lengthen each address: 1000 bytes of
  // text reserve 2256, but never more than the limit.
  out.reserve(std::min(text.size() * 2 + 256, max_bytes));
  // Set when plain relative names resolve onto an allowed host.
  std::string directory;
  // Otherwise `directory` stays empty, which turns the shortcut below off and sends each address
  // through resolve_allowed.
  if (upstream.special() && !upstream.has_opaque_path && upstream.host && is_allowed_media_host(*upstream.host)) {
    directory = playlist_directory(upstream);
  }
  std::string href;
  // Set aside here and put back after the loop, so the output ends in a newline exactly when the
  // input did. CRLF line ends come out as LF.
  const bool final_newline = text.ends_with('\n');
  if (final_newline) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  bool first = true;
  for (;;) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r') && lf != std::string_view::npos) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    // The trimmed text decides what kind of line this is; lines that are merely copied go out
    // untrimmed.
    const std::string_view t = core::trim_unicode(line);
    if (t.empty() || (t.starts_with('#') && t.find(':') == std::string_view::npos)) {
      out += line;
    } else if (t.starts_with('#')) {
      const auto colon = t.find(':');
      out += t.substr(0, colon + 1);
      if (!rewrite_tag_rest(t.substr(colon + 1), upstream, base, out, max_bytes)) return std::nullopt;
    } else if (!directory.empty() && plain_relative_reference(t)) {
      // One buffer serves all lines, so a long playlist does not need a new string per segment.
      // `/a/` and `seg1.ts?x=1` join to `/a/seg1.ts?x=1`.
      href.assign(directory);
      href += t;
      out += proxy_url_for_href(base, href);
    } else if (const auto resolved = resolve_allowed(t, upstream)) {
      out += proxy_url_for(base, *resolved);
    } else {
      out += line;
    }
    // Checked line by line: what is held past the limit is one line's growth.
    if (out.size() > max_bytes) return std::nullopt;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  if (final_newline) out += '\n';
  // The newline just added can be the byte that crosses the limit.
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

// Gives nothing until the blank line has arrived. A short request line leaves method or target
// empty, and answer_request then refuses it with 405 or 404.
std::optional<HlsRequestHead> parse_hls_head(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // Invalid bytes become replacement characters, so the text functions below work on valid UTF-8.
  const std::string head = core::utf8_lossy(bytes.substr(0, end));
  HlsRequestHead result;
  std::string_view rest(head);
  bool first = true;
  for (;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      const auto words = core::split_unicode_white_space(line);
      if (!words.empty()) result.method = std::string(words[0]);
      if (words.size() > 1) result.target = std::string(words[1]);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = core::ascii_lowercase(core::trim_unicode(line.substr(0, colon)));
      const std::string value(core::trim_unicode(line.substr(colon + 1)));
      // When a header is repeated, the last one counts.
      if (name == "host") result.host = value;
      if (name == "origin") result.origin = value;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return result;
}

// Follows redirects itself so that each hop passes the host check. With a `client_fd` of 0 or more
// the body may go straight to the caller, and the returned answer is then only marked `sent`; with
// -1 it is always collected.
HlsAnswer fetch_hls_answer(const url::Url& requested, const HlsProxy::Shared& shared, int client_fd) {
  if (!core::ensure_curl_initialised()) return plain(502, "Bad Gateway", core::with_curl_reason("could not start the HTTP client"));
  const PooledHandle curl(shared.upstream);
  if (curl.get() == nullptr) return plain(502, "Bad Gateway", core::with_curl_reason("could not start the HTTP client"));
  // One deadline for all hops: with 10 seconds in total and 4 spent on the first, the second gets
  // at most 6.
  const auto deadline = Clock::now() + shared.options.upstream_timeout;
  url::Url current = requested;
  std::size_t requested_count = 0;
  Transfer transfer;
  long status = 0;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  curl_slist* connect_to = nullptr;
  // The empty host and port in front match every request, so connections go to this address while
  // the URL and the name checked by TLS stay unchanged.
  if (!shared.options.connect_to.empty()) connect_to = curl_slist_append(nullptr, ("::" + shared.options.connect_to).c_str());
  // Curl does not copy these lists, so they are freed only after the last transfer, on each way
  // out.
  const auto cleanup = [&] {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Has to end here, because curl takes a timeout of 0 for no limit at all.
    if (left.count() <= 0) {
      cleanup();
      return plain(502, "Bad Gateway", "upstream fetch failed: operation timed out");
    }
    CURL* c = curl.get();
    // A fresh record for each hop, so a redirect's body and headers do not mix with the next
    // answer's.
    transfer = Transfer{};
    transfer.curl = c;
    transfer.requested = &requested;
    transfer.client_fd = client_fd;
    transfer.answer_wait = shared.options.answer_wait;
    const std::string href = current.href();
    // Drops the options and pointers that the last hop or request left on the handle, but keeps
    // its open connections.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kHlsUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Several threads run transfers at once, so curl must not use signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (connect_to != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
    if (!shared.options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, shared.options.ca_file.c_str());
    const CURLcode result = curl_easy_perform(c);
    ++requested_count;
    status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.streaming) {
      // The head is out: a failure now can only cut the answer short.
      cleanup();
      HlsAnswer sent;
      sent.sent = true;
      return sent;
    }
    // Tested before `result`, where a stop in on_body would show up as a mere write error.
    if (transfer.too_large) {
      cleanup();
      return plain(502, "Bad Gateway", "upstream body too large");
    }
    if (result != CURLE_OK) {
      cleanup();
      const std::string what = curl_easy_strerror(result);
      // Status 0 means that no response had begun; with any other the failure came while the
      // answer was arriving.
      return plain(502, "Bad Gateway", (status == 0 ? "upstream fetch failed: " : "upstream body failed: ") + what);
    }
    if (status >= 300 && status < 400 && transfer.location) {
      auto target = url::parse(*transfer.location, &current);
      // A target that is not allowed is not followed: the loop ends with the redirect's own
      // status, and the caller gets, say, `upstream status 302` in a 502.
      if (!target || target->scheme != "https" || !target->host || !is_allowed_media_host(*target->host)) break;
      // Counts requests made, so four redirects are followed and a redirect in the fifth answer is
      // the end.
      if (requested_count >= 5) {
        cleanup();
        return plain(502, "Bad Gateway", "upstream fetch failed: too many redirects");
      }
      current = std::move(*target);
      continue;
    }
    break;
  }
  cleanup();
  if (status < 200 || status > 299) return plain(502, "Bad Gateway", "upstream status " + std::to_string(status));
  // Braced initialisers are evaluated left to right, so the type is worked out from the body
  // before the body is moved away.
  HlsAnswer answer{200, "OK", hls_content_type(requested, transfer.content_type, transfer.body),
                   std::move(transfer.body)};
  if (is_playlist(answer.content_type, requested, answer.body)) {
    answer.content_type = "application/vnd.apple.mpegurl";
    // A playlist that is not valid UTF-8 goes out unchanged, though under the playlist type.
    if (core::is_valid_utf8(answer.body)) {
      // The answer keeps to the body limit after rewriting as well.
      auto rewritten = rewrite_playlist_within(answer.body, requested, shared.base, kHlsMaxBodyBytes);
      if (!rewritten) return plain(502, "Bad Gateway", "upstream body too large");
      answer.body = std::move(*rewritten);
    }
  }
  return answer;
}

HlsProxy::HlsProxy(HlsProxyOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

HlsProxy::~HlsProxy() {
  // Waits for a proxy_url call that is just starting the server, so the state below is settled.
  std::lock_guard lock(mutex_);
  if (!started_) return;
  shared_->stop = true;
  // Wakes the accept loop; the listener is closed once it has left. The
  // connection threads end with the last request still being served.
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the close: a descriptor number freed earlier could be given to another file
  // while the loop still used it.
  acceptor_.join();
  ::close(listener_);
}

std::optional<std::string> HlsProxy::base() const {
  std::lock_guard lock(mutex_);
  if (!started_) return std::nullopt;
  return shared_->base;
}

// The URL is checked before the lock and the start. The mutex is held through the start, so two
// first callers at once share one listener.
core::Expected<std::string, std::string> HlsProxy::proxy_url(std::string_view text) {
  auto validated = validate_media_url(text);
  if (!validated) return core::unexpected(std::move(validated).error());
  std::lock_guard lock(mutex_);
  if (!started_) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::unexpected("failed to bind HLS proxy: " + core::os_error_text(errno));
    // The port stays zero, so the system picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
      // Kept before close, which may change errno.
      const int error = errno;
      ::close(fd);
      return core::unexpected("failed to bind HLS proxy: " + core::os_error_text(error));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(fd);
      return core::unexpected("failed to read HLS proxy addr: " + core::os_error_text(error));
    }
    const std::string secret = random_secret();
    // These are written before the thread starts, so the loop and the workers can read them
    // without the mutex.
    shared_->host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    shared_->base = "http://" + shared_->host + "/" + secret;
    shared_->prefix = "/" + secret + "/v1/";
    try {
      acceptor_ = std::thread(hls_accept_loop, fd, shared_);
    } catch (const std::system_error& e) {
      ::close(fd);
      return core::unexpected(std::string("failed to bind HLS proxy: ") + e.what());
    }
    // Set only once the thread runs. After a failure the proxy still counts as not started, and
    // the next call tries again with a new port and secret.
    listener_ = fd;
    started_ = true;
    // The base holds the run's secret: it stays out of the log.
    VORN_INFO(kHlsLogTarget, "Apple Music HLS proxy listening", {"host", shared_->host});
  }
  return proxy_url_for(shared_->base, *validated);
}

} // namespace vorn
