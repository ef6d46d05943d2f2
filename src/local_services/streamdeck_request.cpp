#include "local_services/streamdeck_request.h"

#include <limits>

#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

namespace vorn {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool flag(const nlohmann::json& snapshot, const char* key) {
  if (!snapshot.is_object()) return false;
  const auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json copied(const nlohmann::json& snapshot, const char* key) {
  if (!snapshot.is_object()) return nullptr;
  const auto it = snapshot.find(key);
  return it == snapshot.end() ? nlohmann::json(nullptr) : *it;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

StreamDeckRequest parse_head(std::string_view head_bytes) {
  StreamDeckRequest request;
  const std::string head = core::utf8_lossy(head_bytes);
  const std::string_view text(head);
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    const std::string_view line = strip_cr(text.substr(start, lf == std::string_view::npos ? text.npos : lf - start));
    if (first) {
      const auto words = core::split_unicode_white_space(line);
      if (!words.empty()) request.method = std::string(words[0]);
      if (words.size() > 1) request.path = std::string(words[1]);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers[core::ascii_lowercase(core::trim_unicode(line.substr(0, colon)))] =
          std::string(core::trim_unicode(line.substr(colon + 1)));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  request.route = request.path.substr(0, request.path.find('?'));
  return request;
}

std::uint64_t declared_length(std::string_view head_bytes) {
  const std::string head = core::utf8_lossy(head_bytes);
  std::uint64_t length = 0;
  bool first = true;
  for (std::string_view rest(head);;) {
    const auto lf = rest.find('\n');
    const std::string_view line = strip_cr(rest.substr(0, lf));
    if (!first) {
      const std::string lower = core::ascii_lowercase(line);
      constexpr std::string_view kName = "content-length:";
      if (lower.starts_with(kName)) length = streamdeck_content_length(line.substr(kName.size()));
    }
    first = false;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return length;
}

} // namespace

std::uint64_t streamdeck_content_length(std::string_view value) {
  value = core::trim_unicode(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

StreamDeckRead read_streamdeck_request(std::string_view buffer, bool peer_closed) {
  const auto end = buffer.find(kHeadEnd);
  if (end == std::string_view::npos) {
    // The head may still be on its way, but never beyond the cap.
    if (peer_closed || buffer.size() > kStreamDeckMaxBuffered) return {StreamDeckReadStep::drop, std::nullopt};
    return {};
  }
  const std::string_view head = buffer.substr(0, end);
  const std::uint64_t length = declared_length(head);
  const std::uint64_t body_start = end + kHeadEnd.size();
  const bool whole = length <= buffer.size() - body_start;
  if (!whole && !peer_closed && buffer.size() > kStreamDeckMaxBuffered) return {StreamDeckReadStep::drop, std::nullopt};
  StreamDeckRequest request = parse_head(head);
  const std::string_view rest = buffer.substr(body_start);
  request.body = std::string(whole ? rest.substr(0, static_cast<std::size_t>(length)) : rest);
  const auto step = whole || peer_closed ? StreamDeckReadStep::complete : StreamDeckReadStep::need_more;
  return {step, std::move(request)};
}

std::optional<std::string> presented_streamdeck_token(const StreamDeckRequest& request) {
  if (const auto it = request.headers.find("x-vorn-token"); it != request.headers.end()) return it->second;
  if (const auto it = request.headers.find("authorization"); it != request.headers.end()) {
    const std::string_view value = it->second;
    if (value.size() >= 7 && value.starts_with("Bearer ")) return std::string(core::trim_unicode(value.substr(7)));
  }
  return std::nullopt;
}

bool streamdeck_tokens_equal(std::string_view presented, std::string_view token) {
  // Every byte of the stored token is looked at whatever the presented text holds.
  unsigned char difference = presented.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char p = i < presented.size() ? presented[i] : '\0';
    difference |= static_cast<unsigned char>(p ^ token[i]);
  }
  return difference == 0;
}

nlohmann::json streamdeck_health_body(const nlohmann::json& snapshot, std::uint16_t port) {
  return {{"ok", true},
          {"bridge", "vorn"},
          {"port", port},
          {"loggedIn", flag(snapshot, "loggedIn")},
          {"inVoice", flag(snapshot, "inVoice")}};
}

nlohmann::json streamdeck_state_body(const nlohmann::json& snapshot) {
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  for (const char* key :
       {"loggedIn", "inVoice", "muted", "deafened", "screenShareEnabled", "pttActive", "sessionActive", "isGm"}) {
    body[key] = flag(snapshot, key);
  }
  for (const char* key : {"activeShardId", "activeChannelId", "shardName", "channelName", "soundboardCooldownUntil",
                          "activeEncounterId", "armedRevealId"}) {
    body[key] = copied(snapshot, key);
  }
  return body;
}

std::string streamdeck_json_text(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

nlohmann::json streamdeck_body_json(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

} // namespace vorn
