#pragma once

// The loopback page host of the YouTube player: a small HTTP/1.1 server on
// 127.0.0.1 (and ::1 when the shell origin host resolves to loopback) that
// serves one page, the player page the web interface frames, and answers
// everything else with a short error. One request per connection.
//
// The host is reachable by every local program and page, so it reads a
// request and writes its answer only for a bounded time each (a peer that
// stops reading is let go), holds a bounded number of connections,
// pauses after failing accepts, and its page talks only to the application's
// own origin and may be framed only by it.
//
// Thread-safety: any thread. A started host runs until the process ends,
// serving connections on a fixed set of `max_connections` threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::size_t kEmbedRequestBufferBytes = 8192;
inline constexpr std::string_view kEmbedPlayerPath = "/youtube-player";
// The name under which the shell would serve an http origin of its own.
inline constexpr std::string_view kEmbedShellOriginHost = "vorn.localhost";

struct EmbedHostOptions {
  std::string shell_origin_host = std::string(kEmbedShellOriginHost);
  // The only origin that may frame the page and exchange messages with it.
  std::string app_origin;
  std::chrono::milliseconds read_limit{5000};           // to receive a whole request head
  std::size_t max_connections = 32;                     // served at once; more are closed unanswered
  std::chrono::milliseconds accept_backoff_max{1000};  // longest pause after failing accepts
  std::chrono::milliseconds send_limit{5000};          // to write the whole answer
};

struct EmbedResponse {
  std::uint16_t status = 0;
  std::string_view reason;
  std::string_view content_type;
  std::string_view body;
  [[nodiscard]] bool operator==(const EmbedResponse&) const = default;
};

// Whether `received` already holds a whole request head (its blank line).
[[nodiscard]] bool embed_request_head_complete(std::string_view received);

// The answer to the request whose head is `received` (decoded lossily,
// judged line by line): 403 for a missing or foreign Host, 405 for a method
// other than GET, 404 for another path, else the page.
[[nodiscard]] EmbedResponse judge_embed_request(std::string_view received, const std::vector<std::string>& allowed_hosts,
                                                std::string_view page);

// The player page for frames of `app_origin`.
[[nodiscard]] std::string youtube_player_page(std::string_view app_origin);

// The complete response bytes: head and body.
[[nodiscard]] std::string write_embed_response(const EmbedResponse& response, std::string_view app_origin);

// Whether `name` resolves (within two seconds) to loopback addresses only,
// one of them 127.0.0.1.
[[nodiscard]] bool embed_origin_host_usable(const std::string& name, std::uint16_t port);

// Starts the process's host on first use and answers the player page address
// "http://<authority>/youtube-player"; later calls answer the same address.
[[nodiscard]] core::Expected<std::string, std::string> youtube_embed_host_url(const EmbedHostOptions& options);

} // namespace vorn
