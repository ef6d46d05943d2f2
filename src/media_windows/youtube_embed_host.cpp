/*
 * Runs a small loopback HTTP server, started once per process, that serves a single player page.
 * The start function binds the listeners, builds the page and the accepted Host values, and starts
 * an accept thread for each listener. An accepted connection is counted, handed to a worker, read
 * up to the end of its head, judged, answered and closed. Judging a request and writing an answer
 * depend only on their arguments. The accept loops and workers share one state object through a
 * shared pointer, while the address already given out sits in a slot guarded by a mutex.
 */
#include "media_windows/youtube_embed_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <vorn/core/connection_workers.h>
#include <vorn/core/log.h>
#include <vorn/core/socket_io.h>
#include <vorn/core/text.h>
#include <vorn/core/threads.h>
#include <vorn/core/utf8.h>

namespace vorn {

namespace {

// The page reads its settings as JSON from the address fragment, which browsers do not send to the
// server, so one fixed page serves every video. With a valid list it runs in playlist mode: it
// ignores commands, sends no snapshots and posts at most 200 ids, once. Otherwise it posts a
// snapshot every 250 ms and on player events, and obeys the allowed commands from its parent once
// the player is ready. A setting that fails its test falls back to a default, so a start of -5
// becomes 0. The playlist poll gives up at its 41st try, about 10 seconds in.
constexpr std::string_view kPageTemplate = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="strict-origin-when-cross-origin">
<title>YouTube</title>
<style>html,body,#player,iframe{margin:0;padding:0;border:0;width:100%;height:100%;background:#000;overflow:hidden}</style>
</head><body><div id="player"></div><script>
(function () {
  var APP_ORIGIN = "@APP_ORIGIN@";
  var cfg = {};
  try { var f = location.hash.slice(1); cfg = JSON.parse(f ? decodeURIComponent(f) : "{}") || {}; } catch (e) { cfg = {}; }
  if (typeof cfg !== "object" || Array.isArray(cfg)) cfg = {};
  var videoId = typeof cfg.videoId === "string" && /^[A-Za-z0-9_-]{6,16}$/.test(cfg.videoId) ? cfg.videoId : "";
  var start = typeof cfg.start === "number" && isFinite(cfg.start) && cfg.start > 0 ? Math.floor(cfg.start) : 0;
  var list = typeof cfg.list === "string" && /^RD[A-Za-z0-9_-]{11,80}$/.test(cfg.list) ? cfg.list : "";
  var autoplay = cfg.autoplay ? 1 : 0;
  var controls = cfg.controls === 0 ? 0 : 1;
  var player = null, ready = false, lastError = null, posted = false;
  var ALLOWED = ["loadVideoById", "cueVideoById", "playVideo", "pauseVideo", "seekTo", "setVolume", "stopVideo",
                 "setPlaybackQuality"];
  function post(m) { try { m.vorn = "yt-host"; window.parent.postMessage(m, APP_ORIGIN); } catch (e) {} }
  function num(f) { try { var v = f(); return typeof v === "number" && isFinite(v) ? v : 0; } catch (e) { return 0; } }
  function live() { try { var d = player.getVideoData(); return !!(d && d.isLive); } catch (e) { return false; } }
  function snapshot() {
    post({ type: "snapshot", ready: ready, error: lastError,
           state: ready ? num(function () { return player.getPlayerState(); }) : -1,
           time: ready ? num(function () { return player.getCurrentTime(); }) : 0,
           duration: ready ? num(function () { return player.getDuration(); }) : 0,
           live: ready ? live() : false });
  }
  function postPlaylist(ids) { if (posted) return; posted = true; post({ type: "playlist", list: list, ids: ids.slice(0, 200) }); }
  window.addEventListener("message", function (ev) {
    if (list || ev.source !== window.parent || ev.origin !== APP_ORIGIN) return;
    var d = ev.data;
    if (!d || typeof d !== "object" || d.vorn !== "yt-host" || typeof d.cmd !== "string") return;
    if (!ready || ALLOWED.indexOf(d.cmd) < 0) return;
    if (d.cmd === "loadVideoById" || d.cmd === "cueVideoById") lastError = null;
    try { player[d.cmd].apply(player, Array.isArray(d.args) ? d.args : []); } catch (e) {}
  });
  if (!list) setInterval(snapshot, 250);
  window.onYouTubeIframeAPIReady = function () {
    if (list) {
      player = new YT.Player("player", { width: "100%", height: "100%", host: "https://www.youtube.com",
        playerVars: { listType: "playlist", list: list, autoplay: 0, mute: 1, enablejsapi: 1, origin: location.origin },
        events: {
          onReady: function () {
            var polls = 0;
            var timer = setInterval(function () {
              polls++;
              var ids = [];
              try { ids = player.getPlaylist() || []; } catch (e) { ids = []; }
              if (ids.length > 0 || polls >= 41) { clearInterval(timer); postPlaylist(ids); }
            }, 250);
          },
          onError: function () { postPlaylist([]); }
        } });
      return;
    }
    var opts = { width: "100%", height: "100%", host: "https://www.youtube-nocookie.com",
      playerVars: { autoplay: autoplay, start: start, controls: controls, modestbranding: 1, rel: 0, iv_load_policy: 3,
                    playsinline: 1, enablejsapi: 1, origin: location.origin },
      events: {
        onReady: function () { ready = true; snapshot(); },
        onStateChange: function () { snapshot(); },
        onError: function (e) { lastError = e && e.data !== undefined ? e.data : null; snapshot(); }
      } };
    if (videoId) opts.videoId = videoId;
    player = new YT.Player("player", opts);
  };
  var s = document.createElement("script");
  s.src = "https://www.youtube.com/iframe_api";
  document.head.appendChild(s);
})();
</script></body></html>
)PAGE";

// Folds only the ASCII letters, independent of the locale, so "Host" equals "HOST" while other
// bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

constexpr EmbedResponse kForbidden{403, "Forbidden", "text/plain", "forbidden"};
constexpr EmbedResponse kMethod{405, "Method Not Allowed", "text/plain", "method"};
constexpr EmbedResponse kNotFound{404, "Not Found", "text/plain", "not found"};

// Shared by the accept loops and connection threads of the one host.
struct HostShared {
  // `options` is declared before `workers`, so it is already filled when the worker count is read
  // from it. Members are initialized in declaration order; moving `options` below `workers` would
  // read it too early.
  explicit HostShared(EmbedHostOptions host_options)
      : options(std::move(host_options)), workers("vorn-yt-conn", options.max_connections, options.max_connections) {}
  std::vector<std::string> allowed_hosts;
  // Responses hold a view into this string, so it must not change once the accept loops run.
  std::string page;
  EmbedHostOptions options;
  // Connections accepted and not yet finished, including those still queued. Both listeners count
  // against this one limit.
  std::atomic<std::size_t> connections{0};
  // One thread for each connection served at once: the accept loops hand
  // them over and never wait for a place in the queue.
  core::ConnectionWorkers workers;
};

// Reads until the head is whole, the buffer is full, the peer stops or the
// read limit runs out; nothing (and no answer) when no whole head arrived in time.
std::optional<std::string> read_request_head(int fd, std::chrono::milliseconds limit) {
  std::string received;
  // A full buffer is answered as it stands; so is a peer that ends its side.
  (void)core::receive_until(
      fd, received, std::chrono::steady_clock::now() + limit,
      [](const std::string& buffer, bool ended) {
        return ended || embed_request_head_complete(buffer) ? core::ReceiveStep::done : core::ReceiveStep::more;
      },
      kEmbedRequestBufferBytes);
  if (received.empty()) return std::nullopt;
  return received;
}

void serve_connection(const std::shared_ptr<HostShared>& shared, int fd) {
  if (auto head = read_request_head(fd, shared->options.read_limit)) {
    // The body of the response is a view into the shared page, which the shared pointer keeps
    // alive until the answer is written.
    const auto response = judge_embed_request(*head, shared->allowed_hosts, shared->page);
    // A peer that does not read holds its slot no longer than the limit; the
    // close then drops what was not sent.
    const auto deadline = std::chrono::steady_clock::now() + shared->options.send_limit;
    // Only a fully sent answer is followed by the half-close, which tells the peer that nothing
    // more will come.
    if (core::send_all_until(fd, write_embed_response(response, shared->options.app_origin), deadline)) {
      ::shutdown(fd, SHUT_WR);
    }
  }
  // Counted free before the peer can see the end, so a new connection never meets a stale count.
  shared->connections.fetch_sub(1);
  ::close(fd);
}

void accept_loop(const std::shared_ptr<HostShared>& shared, int listener) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    // Blocks until a peer connects. The close-on-exec flag keeps the descriptor out of programs
    // the process starts.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Out of descriptors and similar: wait before trying again rather than spin.
      pause = std::min(shared->options.accept_backoff_max, std::max(std::chrono::milliseconds(10), pause * 2));
      // With the default limit, repeated failures wait 10, 20, 40 and so on up to 640 ms, then
      // 1000 ms each time.
      std::this_thread::sleep_for(pause);
      continue;
    }
    // One accepted connection ends the run of failures, so the next failure starts again at 10 ms.
    pause = std::chrono::milliseconds(0);
    // fetch_add answers the old count: with a limit of 32, the 32nd connection sees 31 and is
    // served, while the next sees 32 and is undone. Adding first and testing the result keeps two
    // accept loops from both taking the last place.
    if (shared->connections.fetch_add(1) >= shared->options.max_connections) {
      shared->connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    // Counted before it is queued, so the queue never holds more than there
    // are threads and this loop never waits for it.
    if (!shared->workers.submit([shared, fd] { serve_connection(shared, fd); })) {
      // The job was refused, so serve_connection will not run for this descriptor, and its count
      // and descriptor have to be given back here.
      shared->connections.fetch_sub(1);
      ::close(fd);
    }
  }
}

// Answers a listening loopback socket that the caller must close, or -1 with nothing left open.
// `error` may be null for a caller that can go on without this listener. Port 0 lets the system
// pick a free port.
int bind_listener(int family, std::uint16_t port, std::string* error) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return -1;
  }
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    // Limits the socket to IPv6, so that it can use the same port number as the IPv4 listener
    // without clashing with it.
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0 || ::listen(fd, 64) != 0) {
    // The error text is taken before the close, which may overwrite errno.
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The address of the one host in the process. Once set it is not changed, so every later caller
// gets the same answer.
struct Slot {
  std::mutex mutex;
  std::optional<std::string> base;  // guarded by mutex; set once
};

Slot& host_slot() {
  static Slot slot;
  return slot;
}

} // namespace

// Accepts CRLF and bare LF line ends. The first pattern begins at a line feed, so it finds the
// blank line in "GET / HTTP/1.1\r\n\r\n" and also a CRLF blank line that follows a bare LF.
bool embed_request_head_complete(std::string_view received) {
  return received.find("\n\r\n") != std::string_view::npos || received.find("\n\n") != std::string_view::npos;
}

// The Host is judged first, so a foreign Host gets 403 whatever its method and path are. The 200
// answer only views `page`, which must outlive the returned response.
EmbedResponse judge_embed_request(std::string_view received, const std::vector<std::string>& allowed_hosts,
                                  std::string_view page) {
  // The lines, the method and the target below are views into this string, so it must stay
  // unchanged until the function returns.
  const std::string text = core::utf8_lossy(received.substr(0, kEmbedRequestBufferBytes));
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  // The text "a\n" gives the lines "a" and "", the last one reaching the end of the text and
  // stopping the loop. Empty text gives one empty line, which leaves the method and target empty.
  while (from <= text.size()) {
    auto end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    from = end + 1;
  }
  const auto parts = lines.empty() ? std::vector<std::string_view>{} : core::split_unicode_white_space(lines[0]);
  const std::string_view method = parts.size() > 0 ? parts[0] : std::string_view();
  const std::string_view target = parts.size() > 1 ? parts[1] : std::string_view();

  bool host_ok = false;
  // Starts after the request line and stops at the first empty line, so a Host written in a body
  // has no effect. A line without a colon is skipped.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequal(core::trim_unicode(lines[i].substr(0, colon)), "host")) continue;
    const std::string_view value = core::trim_unicode(lines[i].substr(colon + 1));
    host_ok = std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                          [&](const std::string& allowed) { return ascii_iequal(value, allowed); });
    break;  // only the first Host header counts
  }
  if (!host_ok) return kForbidden;
  if (method != "GET") return kMethod;
  // The query is dropped before the comparison: "/youtube-player?x=1" matches and
  // "/youtube-player/" does not. Without a question mark find answers npos, and substr then keeps
  // the whole target.
  if (target.substr(0, target.find('?')) != kEmbedPlayerPath) return kNotFound;
  return EmbedResponse{200, "OK", "text/html; charset=utf-8", page};
}

// Puts the origin into the template's one marker. The script uses it both as the target of its
// messages and as the only origin whose messages it accepts.
std::string youtube_player_page(std::string_view app_origin) {
  std::string page(kPageTemplate);
  const std::string_view marker = "@APP_ORIGIN@";
  // The origin is the program's own constant; quotes and backslashes cannot occur in an origin.
  page.replace(page.find(marker), marker.size(), app_origin);
  return page;
}

std::string write_embed_response(const EmbedResponse& response, std::string_view app_origin) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(response.reason) + "\r\n";
  out += "Content-Type: " + std::string(response.content_type) + "\r\n";
  // Counts bytes, not characters, of the same body that is appended last; a different number would
  // make the peer cut the page short or wait for more.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Referrer-Policy: strict-origin-when-cross-origin\r\n";
  // With an empty origin no page at all may frame the player.
  out += "Content-Security-Policy: frame-ancestors " + (app_origin.empty() ? std::string("'none'")
                                                                           : std::string(app_origin)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

// Every address found must be loopback, and one must be the exact IPv4 address the first listener
// binds, or a browser using the name might not reach this server. A failed lookup, a timeout or a
// thread that cannot start all answer false, and the caller then uses the numeric address.
bool embed_origin_host_usable(const std::string& name, std::uint16_t port) {
  // getaddrinfo cannot be cancelled: it runs on its own thread and is waited for two seconds.
  auto task = std::make_shared<std::packaged_task<bool()>>([name, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool any = false, all_loopback = true, has_v4_loopback = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      any = true;
      if (a->ai_family == AF_INET) {
        const auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
        // Any address whose first byte is 127 passes as loopback, but only the exact address of
        // the listener sets the last flag.
        if ((ip >> 24) != 127) all_loopback = false;
        if (ip == INADDR_LOOPBACK) has_v4_loopback = true;
      } else if (a->ai_family == AF_INET6) {
        if (!IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)) all_loopback = false;
      } else {
        all_loopback = false;
      }
    }
    ::freeaddrinfo(found);
    return any && all_loopback && has_v4_loopback;
  });
  auto answer = task->get_future();
  // The thread shares ownership of the task, which has its own copies of the name and port, so a
  // slow lookup can finish after this function has given up on it.
  if (!core::start_named_detached_thread("vorn-yt-resolve", [task] { (*task)(); })) return false;
  // The wait is tested first because get alone would block until the resolver returns.
  return answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready && answer.get();
}

// Binding and name lookup run outside the lock, so a slow lookup does not hold up callers that
// already have an address to read. The slot is therefore checked twice: a caller that finds it
// filled the second time closes its own sockets and answers the stored address. Once the slot is
// set, the options of later calls have no effect.
core::Expected<std::string, std::string> youtube_embed_host_url(const EmbedHostOptions& options) {
  Slot& slot = host_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.base) return *slot.base + std::string(kEmbedPlayerPath);
  }
  std::string error;
  // The system chooses the port, and getsockname below tells which one it was.
  const int v4 = bind_listener(AF_INET, 0, &error);
  if (v4 < 0) return core::unexpected("failed to bind YouTube embed host: " + error);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(v4, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const std::string text = std::strerror(errno);
    ::close(v4);
    return core::unexpected("failed to read YouTube embed host addr: " + text);
  }
  const std::uint16_t port = ntohs(local.sin_port);
  const std::string loopback_authority = "127.0.0.1:" + std::to_string(port);
  std::string authority = loopback_authority;
  int v6 = -1;
  if (embed_origin_host_usable(options.shell_origin_host, port)) {
    // A failed IPv6 listener is tolerated, as the name has just been found to lead to the IPv4
    // listener too.
    v6 = bind_listener(AF_INET6, port, nullptr);
    authority = options.shell_origin_host + ":" + std::to_string(port);
  }
  auto shared = std::make_shared<HostShared>(options);
  // Requests by name and by numeric address both pass, each with the port. When the name is not
  // usable the two entries are equal.
  shared->allowed_hosts = {authority, loopback_authority};
  shared->page = youtube_player_page(options.app_origin);
  const std::string base = "http://" + authority;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.base) {
      ::close(v4);
      if (v6 >= 0) ::close(v6);
      return *slot.base + std::string(kEmbedPlayerPath);
    }
    // Set before the accept threads start; the sockets already listen, so an early connection
    // waits in the backlog.
    slot.base = base;
  }
  for (const int listener : {v4, v6}) {
    if (listener < 0) continue;
    // Each accept thread holds its own reference to the shared state, which therefore outlives
    // this call.
    if (!core::start_named_detached_thread("vorn-yt-accept", [shared, listener] { accept_loop(shared, listener); })) {
      ::close(listener);
    }
  }
  VORN_INFO("vorn_desktop_lib::youtube_embed_host", "YouTube embed host listening", {"base", base});
  return base + std::string(kEmbedPlayerPath);
}

} // namespace vorn
