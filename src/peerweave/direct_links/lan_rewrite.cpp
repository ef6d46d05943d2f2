#include "peerweave/direct_links/lan_rewrite.h"

#include <charconv>
#include <vector>

#include <vorn/core/text.h>

namespace vorn::peerweave {
namespace {

std::optional<std::uint16_t> candidate_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<std::string> rewrite_lan_candidate(LanRewriteContext& context, std::string_view candidate) {
  if (!context.admitted || !context.admitted()) return std::nullopt;
  const auto tokens = core::split_ascii_white_space(candidate);
  if (tokens.size() < 8 || tokens[6] != "typ" || tokens[7] != "host") return std::nullopt;
  const auto port = candidate_port(tokens[5]);
  if (!port) return std::nullopt;
  if (const auto ip = parse_ip_literal(tokens[4])) {
    if (!context.address_in_interfaces || !context.address_in_interfaces(*ip, *port)) return std::nullopt;
    return std::string(candidate);
  }
  const std::string_view name = tokens[4];
  if (!name.ends_with(".local")) return std::nullopt;
  std::optional<std::string> address;
  if (const auto cached = context.cache.find(name); cached != context.cache.end()) {
    address = cached->second;
  } else {
    if (context.resolve) address = context.resolve(name, *port);
    context.cache.emplace(std::string(name), address);
  }
  if (!address) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += i == 4 ? std::string_view(*address) : tokens[i];
  }
  return out;
}

std::optional<std::string> rewrite_lan_sdp(LanRewriteContext& context, std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + 64);
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:") && line.size() >= 12) {
      const auto kept = rewrite_lan_candidate(context, line.substr(2));
      if (!kept) continue;
      out += "a=";
      out += *kept;
      out += "\r\n";
      continue;
    }
    if (line.starts_with("a=remote-candidates:")) continue;
    out += line;
    out += "\r\n";
  }
  if (!context.admitted || !context.admitted()) return std::nullopt;
  return out;
}

} // namespace vorn::peerweave
