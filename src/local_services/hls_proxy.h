#pragma once

// The HLS proxy: a loopback HTTP service through which the web view plays a
// music service's HLS playlists and segments that it cannot fetch itself.
// A proxy URL carries the upstream URL Base64-encoded; the proxy fetches it
// over HTTPS from the service's hosts only and rewrites playlists so that
// their URIs point back at the proxy.
//
// Any local process could use an open proxy, so every run has a random
// secret in the base path, a request must name the proxy's own Host, a
// browser request must come from the application's origin, and only
// kHlsMaxConnections requests are served at once.
//
// Thread-safety: HlsProxy may be used from any thread; it accepts on a
// thread of its own and serves connections on a fixed set of
// kHlsMaxConnections threads, each kept for later connections. The free
// functions are pure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vorn/core/connection_workers.h>
#include <vorn/core/expected.h>
#include <vorn/core/whatwg_url.h>

namespace vorn {

inline constexpr std::string_view kHlsLogTarget = "vorn_desktop_lib::hls_proxy";
inline constexpr std::string_view kAppleStoreHost = "itunes.apple.com";
inline constexpr std::string_view kAppleMainDomain = "apple.com";
inline constexpr std::string_view kAppleCdnDomain = "mzstatic.com";
inline constexpr std::string_view kAppOrigin = "vorn-app://localhost";
inline constexpr std::size_t kHlsMaxBodyBytes = 16'777'216;
inline constexpr std::size_t kHlsMaxHeadBytes = 65'536;
inline constexpr int kHlsMaxConnections = 32;
inline constexpr std::string_view kHlsUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36";

[[nodiscard]] bool is_allowed_media_host(std::string_view host);
[[nodiscard]] core::Expected<core::whatwg::Url, std::string> validate_media_url(std::string_view text);
[[nodiscard]] std::string proxy_url_for(std::string_view base, const core::whatwg::Url& url);
// The same for an address already serialised.
[[nodiscard]] std::string proxy_url_for_href(std::string_view base, std::string_view href);
[[nodiscard]] core::Expected<std::string, std::string> decode_proxy_path(std::string_view token);
// `content_type`: the upstream's header value when it sent one.
[[nodiscard]] std::string hls_content_type(const core::whatwg::Url& url, const std::optional<std::string>& content_type,
                                           std::string_view body);
[[nodiscard]] std::string rewrite_playlist(std::string_view text, const core::whatwg::Url& upstream,
                                           std::string_view base);
// The same, or nothing once the rewritten text would pass `max_bytes`: every
// short line may become a long proxy URL, so a playlist within the body
// limit can grow a thousandfold.
[[nodiscard]] std::optional<std::string> rewrite_playlist_within(std::string_view text, const core::whatwg::Url& upstream,
                                                                 std::string_view base, std::size_t max_bytes);

// One answer of the proxy.
struct HlsAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/plain";
  std::string body;
  // Already written to the caller while it was fetched.
  bool sent = false;
};

// The request line and the two headers the proxy looks at.
struct HlsRequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
};
// Parses a whole head (up to the blank line); nothing while it is incomplete.
[[nodiscard]] std::optional<HlsRequestHead> parse_hls_head(std::string_view bytes);

// Knobs tests turn; the defaults are the product's.
struct HlsProxyOptions {
  std::chrono::seconds upstream_timeout{20};
  std::chrono::seconds request_wait{10};
  // A client on this machine sends its head at once: one that trickles or
  // withholds it gives its slot back after this.
  std::chrono::milliseconds head_wait{2'000};
  // A caller that stops reading gives its slot back after this: an answer
  // goes out, from its head to its last byte, within it.
  std::chrono::milliseconds answer_wait{20'000};
  // Tests only: where every upstream connection goes ("127.0.0.1:port") and
  // the CA that signs that server.
  std::string connect_to;
  std::string ca_file;
};

// Upstream handles kept between requests (hls_proxy.cpp): a later fetch reuses
// their open connections, TLS sessions, DNS answers and loaded trust
// anchors, which a player fetching segment after segment would otherwise pay
// for on every one.
struct HlsUpstreamPool;
[[nodiscard]] std::shared_ptr<HlsUpstreamPool> make_hls_upstream_pool();

// The proxy of the process: started by the first proxy URL asked for,
// serving until the process ends.
class HlsProxy {
 public:
  explicit HlsProxy(HlsProxyOptions options = {});
  HlsProxy(const HlsProxy&) = delete;
  HlsProxy& operator=(const HlsProxy&) = delete;
  ~HlsProxy();

  // The proxy URL of `url`, starting the proxy when it is not running yet.
  [[nodiscard]] core::Expected<std::string, std::string> proxy_url(std::string_view url);
  // The base text, once running.
  [[nodiscard]] std::optional<std::string> base() const;
  [[nodiscard]] int connections() const { return shared_->connections.load(); }

  // Everything one request needs, apart from its socket.
  struct Shared {
    HlsProxyOptions options;
    std::string base;      // "http://127.0.0.1:{port}/{secret}"
    std::string prefix;    // "/{secret}/v1/"
    std::string host;      // "127.0.0.1:{port}"
    std::atomic<int> connections{0};
    std::shared_ptr<HlsUpstreamPool> upstream = make_hls_upstream_pool();
    std::atomic<bool> stop{false};
    // One thread for each connection served at once: the accept loop hands
    // them over and never waits for a place in the queue.
    core::ConnectionWorkers workers{"vorn-hls-conn", kHlsMaxConnections, kHlsMaxConnections};
  };

 private:
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;
  bool started_ = false;  // guarded by mutex_
  int listener_ = -1;     // guarded by mutex_
  std::thread acceptor_;  // guarded by mutex_
};

// Fetches the validated upstream URL and makes the answer. With a caller's
// socket, a body that needs no rewriting and whose length the upstream
// declared is passed on as it arrives (the answer then says `sent`).
[[nodiscard]] HlsAnswer fetch_hls_answer(const core::whatwg::Url& url, const HlsProxy::Shared& shared,
                                         int client_fd = -1);

} // namespace vorn
