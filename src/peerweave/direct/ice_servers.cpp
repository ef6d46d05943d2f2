#include "peerweave/direct/ice_servers.h"

#include <algorithm>
#include <charconv>

#include "peerweave/direct/addresses.h"

namespace vorn::peerweave {
namespace {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- ICE server URLs ----

enum class HostKind { name, v4, v6 };

struct IceUrl {
  std::string scheme;
  HostKind kind = HostKind::name;
  std::string host;  // lower-case name, or the address in its canonical text
  Ipv4 v4{};
  Ipv6 v6{};
  std::string port;   // digits, or empty
  std::string query;  // "", "transport=udp" or "transport=tcp"

  [[nodiscard]] std::string text() const {
    std::string out = scheme + ":";
    out += kind == HostKind::v6 ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    if (!query.empty()) out += "?" + query;
    return out;
  }
};

bool numeric_label(std::string_view label) {
  if (label.empty()) return false;
  if (label.starts_with("0x") || label.starts_with("0X")) return true;
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool domain_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// Reads "scheme:rest" as the URL "https://rest" is read: a host, an optional
// port, a path of "/" and at most the transport query. Host literals are
// canonicalised here once, so an IPv4-mapped IPv6 address is checked (and
// handed on) as the IPv4 address it is, and a numeric host that a URL reader
// would take for an IPv4 address in another notation is refused.
std::optional<IceUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  IceUrl out;
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "turn" && out.scheme != "stuns" && out.scheme != "turns") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.empty() || rest.size() > kMaxIceUrlRestBytes) return std::nullopt;
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return std::nullopt;
  }
  if (rest.find_first_of("#\\%") != std::string_view::npos) return std::nullopt;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    if (out.query != "transport=udp" && out.query != "transport=tcp") return std::nullopt;
    rest = rest.substr(0, q);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return std::nullopt;
    rest = rest.substr(0, slash);
  }
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
    const auto literal = parse_ip_literal(host);
    if (!literal || literal->v4) return std::nullopt;
    if (ipv6_mapped(literal->v6)) {
      out.kind = HostKind::v4;
      std::copy(literal->v6.begin() + 12, literal->v6.end(), out.v4.begin());
      out.host = ipv4_text(out.v4);
    } else {
      out.kind = HostKind::v6;
      out.v6 = literal->v6;
      out.host = ipv6_text(out.v6);
    }
  } else {
    if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
    }
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    const auto literal = parse_ip_literal(host);
    if (literal && literal->v4) {
      out.kind = HostKind::v4;
      out.v4 = *literal->v4;
      out.host = ipv4_text(out.v4);
    } else {
      out.host = lower_ascii(host);
      if (!domain_name(out.host)) return std::nullopt;
      std::string_view name = out.host;
      if (name.ends_with('.')) name.remove_suffix(1);
      const auto last_dot = name.rfind('.');
      const auto last = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
      if (numeric_label(last)) return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto value = parse_unsigned<std::uint32_t>(port);
    if (!value || *value > 65'535) return std::nullopt;
    out.port = std::to_string(*value);
  }
  return out;
}

bool in_v4(const Ipv4& a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, int prefix) {
  const std::uint32_t value = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
  const std::uint32_t net = std::uint32_t(b0) << 24 | std::uint32_t(b1) << 16 | std::uint32_t(b2) << 8;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (value & mask) == (net & mask);
}

bool public_relay_v4(const Ipv4& a) {
  if (a[0] >= 224) return false;
  return !(in_v4(a, 0, 0, 0, 8) || in_v4(a, 10, 0, 0, 8) || in_v4(a, 100, 64, 0, 10) || in_v4(a, 127, 0, 0, 8) ||
           in_v4(a, 169, 254, 0, 16) || in_v4(a, 172, 16, 0, 12) || in_v4(a, 192, 0, 2, 24) ||
           in_v4(a, 192, 168, 0, 16) || in_v4(a, 198, 18, 0, 15) || in_v4(a, 198, 51, 100, 24) ||
           in_v4(a, 203, 0, 113, 24));
}

bool public_relay_v6(const Ipv6& a) {
  const bool global = (a[0] & 0xe0) == 0x20;
  const bool documentation = a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8;
  return global && !documentation;
}

} // namespace

SignalResult<media_bindings::RtcConfiguration> build_rtc_configuration(Route route,
                                                                      const std::vector<IceService>& servers,
                                                                      std::string_view service_domain_text) {
  const std::string service_domain_ = lower_ascii(service_domain_text);
  if (servers.size() > kMaxIceServers) return direct_unavailable();
  if (route == Route::lan && !servers.empty()) return direct_unavailable();
  if (route == Route::friend_relay && servers.size() != 1) return direct_unavailable();
  media_bindings::RtcConfiguration config;
  config.ice_transport_type = route == Route::friend_relay ? 1 : 3;
  for (const auto& server : servers) {
    const std::string username = server.username.value_or("");
    const std::string credential = server.credential.value_or("");
    if (server.urls.empty() || server.urls.size() > kMaxIceUrls) return direct_unavailable();
    if (username.size() > kMaxIceCredentialBytes || credential.size() > kMaxIceCredentialBytes) {
      return direct_unavailable();
    }
    if (route == Route::friend_relay && server.urls.size() != 1) return direct_unavailable();
    media_bindings::IceServer out{{}, username, credential};
    for (const auto& text : server.urls) {
      const auto url = parse_ice_url(text);
      if (!url) return direct_unavailable();
      switch (url->kind) {
        case HostKind::name: {
          std::string_view name = url->host;
          if (name.ends_with('.')) name.remove_suffix(1);
          if (name == "localhost") return direct_unavailable();
          if (!service_domain_.empty() &&
              (name == service_domain_ || name.ends_with("." + service_domain_))) {
            return direct_unavailable();
          }
          break;
        }
        case HostKind::v4: {
          const auto& a = url->v4;
          if (a == Ipv4{0, 0, 0, 0} || a[0] == 127 || (a[0] & 0xf0) == 224) return direct_unavailable();
          break;
        }
        case HostKind::v6:
          if (ipv6_unusable(url->v6)) return direct_unavailable();
          break;
      }
      const bool turn = url->scheme == "turn" || url->scheme == "turns";
      if (route != Route::friend_relay && turn && (username.empty() || credential.empty())) {
        return direct_unavailable();
      }
      if (route == Route::friend_relay) {
        if (url->scheme != "turn" || url->query == "transport=tcp") return direct_unavailable();
        if (username.empty() || credential.empty()) return direct_unavailable();
        const bool public_host = (url->kind == HostKind::v4 && public_relay_v4(url->v4)) ||
                                 (url->kind == HostKind::v6 && public_relay_v6(url->v6));
        if (!public_host) return direct_unavailable();
      }
      out.urls.push_back(url->text());
    }
    config.ice_servers.push_back(std::move(out));
  }
  return config;
}

} // namespace vorn::peerweave
