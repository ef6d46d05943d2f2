#include "local_services/whip_http.h"

#include <algorithm>

#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

#include "local_services/streamdeck_request.h"

namespace vorn {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

} // namespace

std::optional<WhipRequestHead> parse_request_head(std::string_view head) {
  const auto lines = split_at(head, "\r\n");
  const auto fields = split_at(lines.front(), " ");
  if (fields.size() < 3) return std::nullopt;
  const std::string_view version = fields[2];
  if (version.size() < 7 || !version.starts_with("HTTP/1.")) return std::nullopt;
  WhipRequestHead parsed{std::string(fields[0]), std::string(fields[1]), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parsed.headers.emplace_back(std::string(core::trim_unicode(lines[i].substr(0, colon))),
                                std::string(core::trim_unicode(lines[i].substr(colon + 1))));
  }
  return parsed;
}

std::optional<std::string> find_header(const WhipHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (core::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::size_t> parse_whip_content_length(std::string_view value) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Leading zeros cannot push a small length over the cap.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > 7) return std::nullopt;
  const auto length = core::parse_decimal<std::size_t>(digits.empty() ? std::string_view("0") : digits);
  if (!length || *length > kWhipMaxBodyBytes) return std::nullopt;
  return length;
}

WhipRead read_whip_request(std::string_view received, bool ended) {
  const auto bad = [] { return WhipRead{WhipReadStep::bad, {}}; };
  const auto end = received.size() >= 4 ? received.find(kHeadEnd) : std::string_view::npos;
  if (end == std::string_view::npos) {
    if (received.size() > kWhipMaxHeadBytes || ended) return bad();
    return {};
  }
  const std::string_view head = received.substr(0, end);
  if (!core::is_valid_utf8(head)) return bad();
  auto parsed = parse_request_head(head);
  if (!parsed) return bad();
  std::size_t length = 0;
  if (const auto value = find_header(parsed->headers, "content-length")) {
    const auto declared = parse_whip_content_length(*value);
    if (!declared) return bad();
    length = *declared;
  }
  const std::string_view body = received.substr(end + kHeadEnd.size());
  const bool whole = body.size() >= length;
  if (!whole && ended) return bad();
  return WhipRead{whole ? WhipReadStep::complete : WhipReadStep::head,
                  WhipRequest{std::move(parsed->method), std::move(parsed->target), std::move(parsed->headers),
                              whole ? std::string(body.substr(0, length)) : std::string()}};
}

WhipResponse text_response(std::string status, std::string_view text) {
  return WhipResponse{std::move(status), {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

std::string whip_response_bytes(const WhipResponse& response) {
  std::string out = "HTTP/1.1 " + response.status + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

OfferTraits analyze_obs_offer(std::string_view offer) {
  OfferTraits traits;
  bool in_section = false;
  bool video = false;
  for (std::string_view line : split_at(offer, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode(line);
    if (line.starts_with("m=")) {
      in_section = true;
      video = line.starts_with("m=video");
      traits.has_video = traits.has_video || video;
      continue;
    }
    if (!in_section || !video) continue;
    if (line.starts_with("a=rtpmap:")) {
      std::string upper(line);
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
      if (upper.find(" H264/90000") != std::string::npos) traits.h264 = true;
    } else if (line.starts_with("a=simulcast:") || line.starts_with("a=rid:")) {
      traits.simulcast = true;
    }
  }
  return traits;
}

bool whip_bearer_matches(const WhipHeaders& headers, std::string_view token) {
  const auto value = find_header(headers, "authorization");
  if (!value || value->size() < 7) return false;
  const std::string_view text(*value);
  if (!text.starts_with("Bearer ") && !text.starts_with("bearer ")) return false;
  return streamdeck_tokens_equal(core::trim_unicode(text.substr(7)), token);
}

WhipRoute route_whip_request(const WhipRequest& request, std::uint16_t port, std::string_view token) {
  // A browser page on any site can reach loopback; only it sends an Origin.
  if (find_header(request.headers, "origin")) return WhipRoute::forbidden;
  const auto host = find_header(request.headers, "host");
  const std::string port_text = std::to_string(port);
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text)) return WhipRoute::forbidden;
  const std::string_view path = path_of(request.target);
  const bool endpoint = path == "/whip";
  if (!endpoint && !path.starts_with("/whip/")) return WhipRoute::not_found;
  if (!whip_bearer_matches(request.headers, token)) return WhipRoute::unauthorized;
  if (request.method == "POST") return endpoint ? WhipRoute::post_offer : WhipRoute::post_elsewhere;
  if (request.method == "PATCH") return WhipRoute::patch;
  if (request.method == "DELETE") return path.size() < 7 ? WhipRoute::method_not_allowed : WhipRoute::delete_stream;
  return WhipRoute::method_not_allowed;
}

std::string whip_resource_id(std::string_view target) {
  const std::string_view path = path_of(target);
  return path.size() < 6 ? std::string() : std::string(path.substr(6));
}

} // namespace vorn
