#pragma once

// The directory client: turns a directory request into the Tor directory
// protocol's HTTP/1.0 GET, sends it to a directory cache and gives back the
// answer with its body decompressed. DirClient is the seam: DirPortClient
// speaks to the DirPorts of known caches over plain TCP (what a private
// network or a relay with an open DirPort offers); a client that tunnels
// through Tor circuits provides its own implementation.
//
// Thread-safety: fetch() may run concurrently from several tasks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/circmgr.h"
#include "vorn/tor_directory/state.h"

namespace vorn::tor_directory {

// An answer as the client received it.
struct DirResponse {
  int status = 0;
  std::string body; // decompressed
  // A failure met while the answer was being received (truncated, bad
  // compression); the body holds what was read before it.
  std::optional<std::string> error;
  std::optional<SourceInfo> source;
};

// A request that got no answer.
struct DirRequestFailure {
  std::string message;
  // The cache it was talking to, when one was reached.
  std::optional<SourceInfo> source;
};

using DirFetchOutcome = core::Expected<DirResponse, DirRequestFailure>;

// The path of the request on a directory cache.
[[nodiscard]] std::string request_path(const DirRequest& request);
// "GET <path> HTTP/1.0" and its headers, ending in the blank line.
[[nodiscard]] std::string request_text(const DirRequest& request, std::string_view host);
// The request for a server's own router descriptor (asked of bridges).
inline constexpr std::string_view kOwnDescriptorPath = "/tor/server/authority";

// Splits a whole HTTP/1.0 answer and decodes its body by Content-Encoding
// (identity, deflate, gzip, x-zstd, x-tor-lzma), each bounded by `max_body`.
[[nodiscard]] DirFetchOutcome parse_http_response(std::string_view raw, std::size_t max_body);

class DirClient {
 public:
  virtual ~DirClient() = default;
  // `dir` is the current directory, when there is a timely one.
  [[nodiscard]] virtual boost::asio::awaitable<DirFetchOutcome> fetch(const DirRequest& request,
                                                                      const netdoc::NetDir* dir) = 0;
  // The own descriptor of the cache at `address` (a bridge), as raw text.
  [[nodiscard]] virtual boost::asio::awaitable<DirFetchOutcome> fetch_path(const std::string& address,
                                                                           std::string_view path) = 0;
};
using DirClientPtr = std::shared_ptr<DirClient>;

// Directory caches reached at "host:port" DirPorts, taken in turn.
class DirPortClient final : public DirClient {
 public:
  explicit DirPortClient(std::vector<std::string> caches, core::ClockPtr clock,
                         std::chrono::seconds timeout = std::chrono::seconds(60));
  boost::asio::awaitable<DirFetchOutcome> fetch(const DirRequest& request, const netdoc::NetDir* dir) override;
  boost::asio::awaitable<DirFetchOutcome> fetch_path(const std::string& address, std::string_view path) override;

  // Answers above this size are cut off and reported as a receive error.
  static constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

 private:
  boost::asio::awaitable<DirFetchOutcome> exchange(const std::string& address, std::string request);

  std::vector<std::string> caches_;
  core::ClockPtr clock_;
  std::chrono::seconds timeout_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::uint64_t connections_ = 0;
};

} // namespace vorn::tor_directory
