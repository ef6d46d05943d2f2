#pragma once

// The small part of HTTP/1.1 the OBS WHIP endpoint speaks, and the reading
// of an SDP offer before any WebRTC work: pure functions over bytes, so the
// server, the request handling and the fuzz targets share one reading.
//
// One request per connection, a body only by Content-Length (at most
// kWhipMaxBodyBytes), a head of at most kWhipMaxHeadBytes, and every answer
// closes the connection with an exact Content-Length.
//
// Thread-safety: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

inline constexpr std::size_t kWhipReadChunk = 4096;
inline constexpr std::size_t kWhipMaxHeadBytes = 16'384;
inline constexpr std::size_t kWhipMaxBodyBytes = 131'072;

using WhipHeaders = std::vector<std::pair<std::string, std::string>>;

struct WhipRequest {
  std::string method;
  std::string target;
  WhipHeaders headers;
  std::string body;
};

struct WhipResponse {
  std::string status;  // "201 Created"
  WhipHeaders headers;
  std::string body;
};

struct WhipRequestHead {
  std::string method;
  std::string target;
  WhipHeaders headers;
};

// The request line and header lines of a head (without its blank line).
[[nodiscard]] std::optional<WhipRequestHead> parse_request_head(std::string_view head);
// The first header whose name equals `name` with ASCII letters folded.
[[nodiscard]] std::optional<std::string> find_header(const WhipHeaders& headers, std::string_view name);
// A Content-Length value: digits with at most one leading "+", at most kWhipMaxBodyBytes.
[[nodiscard]] std::optional<std::size_t> parse_whip_content_length(std::string_view value);

// Where reading a request stands after the bytes received so far: `head`
// when the head is whole and good and its body is still on its way.
enum class WhipReadStep { more, head, complete, bad };
struct WhipRead {
  WhipReadStep step = WhipReadStep::more;
  WhipRequest request;  // when complete; at `head` its head, with no body
};
// Reads what a connection has sent so far; `ended` when the peer closed.
[[nodiscard]] WhipRead read_whip_request(std::string_view received, bool ended);

[[nodiscard]] WhipResponse text_response(std::string status, std::string_view text);
// The whole answer as written: status line, Connection, Content-Length, the
// answer's headers, blank line, body.
[[nodiscard]] std::string whip_response_bytes(const WhipResponse& response);

struct OfferTraits {
  bool has_video = false;
  bool h264 = false;
  bool simulcast = false;
};
[[nodiscard]] OfferTraits analyze_obs_offer(std::string_view offer);

// What the guard checks make of a request before any state is looked at.
enum class WhipRoute {
  forbidden,           // 403: an Origin, or a Host other than this endpoint
  not_found,           // 404
  unauthorized,        // 401
  post_offer,          // POST /whip
  delete_stream,       // DELETE /whip/{id}
  post_elsewhere,      // 405 "method not allowed"
  patch,               // 405 "trickle ICE is not supported"
  method_not_allowed,  // 405 "method not allowed"
};
// `token` is the bearer token OBS must send.
[[nodiscard]] WhipRoute route_whip_request(const WhipRequest& request, std::uint16_t port, std::string_view token);
// The id of DELETE /whip/{id}: the path from its seventh byte, query left off.
[[nodiscard]] std::string whip_resource_id(std::string_view target);
[[nodiscard]] bool whip_bearer_matches(const WhipHeaders& headers, std::string_view token);

} // namespace vorn
