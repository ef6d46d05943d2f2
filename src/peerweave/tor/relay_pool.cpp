#include "peerweave/tor/relay_pool.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/core/text.h>

namespace vorn::peerweave {
namespace {

namespace urls = boost::urls;

constexpr std::array<bool, 9> kRooms = {true, true, true, true, false, true, false, false, true};
constexpr std::array<std::size_t, 4> kWellKnown = {0, 2, 1, 3};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<urls::url_view> parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The parser lets a path that does not start with "/" follow an authority
  // ("wss://host:84.x" reads as port 84, path ".x"); such text is no URL.
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

bool has_user_or_password(const urls::url_view& url) {
  return (url.has_userinfo() && !url.encoded_user().empty()) || url.has_password();
}

// The host as the resolver will see it: decoded, brackets removed.
std::string plain_host(const urls::url_view& url) {
  if (url.host_type() == urls::host_type::ipv6) return url.host_ipv6_address().to_string();
  return url.host();
}

std::optional<boost::asio::ip::address> host_address(std::string_view host) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

// A dotted public-looking name: not ending in a dot and not a local,
// internal or onion name.
bool public_domain(std::string_view host) {
  const std::string name = core::ascii_lowercase(host);
  if (name.find('.') == std::string::npos || ends_with(name, ".")) return false;
  for (std::string_view suffix : {".local", ".localhost", ".internal", ".onion"}) {
    if (ends_with(name, suffix)) return false;
  }
  return true;
}

std::optional<std::uint16_t> known_port(const urls::url_view& url) {
  if (url.has_port()) {
    if (url.port().empty()) return std::nullopt;
    const auto number = url.port_number();
    if (number == 0 && url.port() != "0") return std::nullopt;
    return number;
  }
  if (url.scheme() == "wss") return 443;
  if (url.scheme() == "ws") return 80;
  return std::nullopt;
}

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

} // namespace

const RelayPoolConfig& built_in_relay_pool_config() {
  static const RelayPoolConfig config{
      {"relay-a.vorn.chat", "relay-b.vorn.chat", "relay-c.vorn.chat", "relay-d.vorn.chat", "relay-e.vorn.chat",
       "relay-f.vorn.chat", "mailbox.vorn.chat", "nos.vorn.io", "rooms.vorn.chat"},
      {"621d55f68e5fdc3cb5e59c5546e960e887e305efac5463168a2090c4193ca89a",
       "fdddf0c1a68ad75bb6535910157a273cd6459d35fcdcac15e6fbf06648524490",
       "c27cb281f7279bfb456507a1e7606e35bda3c1f26216ef170e7045feeb396d5c",
       "5598817207130f5b394d55ed651c6bab9070c3a40c6c8e7f2c3a20eb1073dc53",
       "7e6c77043afeaa674c0bac56e9bfdcbbaa95521eb531e26640d497ec4005cd25",
       "076326b629fbf569d9c03e3c6d5df530e2edc085146e371d71cdc8bc570309a7",
       "a9fa417835af1f45aac22742b6251616ed73dba00403b3b4d92880b7c9350b2d"},
      {RelayOnionTwin{"mailbox.vorn.chat", "kiy6w65wujfr456alodvapre75yywo3kgpsdavbmtfbpgrvndwurdcad.onion"},
       RelayOnionTwin{"nos.vorn.io", "xl63iyzuvuajjavzqs4q5q5ungant5tly2evwdpl33ylqtd267asfyqd.onion"}}};
  return config;
}

RelayPool::RelayPool(RelayPoolConfig config) : config_(std::move(config)) {
  nlohmann::ordered_json document;
  auto& pool = document["pool"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < config_.hosts.size(); ++i) {
    nlohmann::ordered_json entry;
    entry["url"] = entry_url(i);
    entry["operator"] = "nostr-pubkey:" + config_.operators[std::min<std::size_t>(i, 6)];
    entry["healthy"] = true;
    entry["rooms"] = kRooms[i];
    entry["qualification"] = "staff-compatibility";
    entry["cardRetentionMs"] = nullptr;
    entry["maxEventBytes"] = 65536;
    entry["maxEventTags"] = 131;
    entry["maxLookupTags"] = 128;
    entry["maxReadEvents"] = 8;
    pool.push_back(std::move(entry));
  }
  auto& known = document["wellKnownRelayUrls"] = nlohmann::ordered_json::array();
  for (auto index : kWellKnown) known.push_back(entry_url(index));
  text_ = document.dump(2) + "\n";
}

std::string RelayPool::entry_url(std::size_t index) const {
  return "wss://" + config_.hosts.at(index) + (index == 6 || index == 7 ? "/nostr" : "/");
}

const RelayPool& built_in_relay_pool() {
  static const RelayPool pool(built_in_relay_pool_config());
  return pool;
}

std::optional<std::string> normalized_relay_url(std::string_view text) {
  auto view = parse(text);
  if (!view) return std::nullopt;
  urls::url url(*view);
  url.normalize();
  if (url.has_port() && (url.port().empty() || (url.scheme() == "wss" && url.port() == "443") ||
                         (url.scheme() == "ws" && url.port() == "80"))) {
    url.remove_port();
  }
  if (!url.encoded_path().empty() || !url.has_authority()) return std::string(url.buffer());
  // An empty path is written "/"; built by hand because the URL writer keeps
  // a "." segment in front of the new path.
  std::string written = std::string(url.scheme()) + "://" + std::string(url.encoded_authority()) + "/";
  if (url.has_query()) written += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) written += "#" + std::string(url.encoded_fragment());
  return written;
}

bool relay_url_in_pool(const RelayPool& pool, std::string_view text) {
  auto view = parse(text);
  if (!view || core::ascii_lowercase(view->scheme()) != "wss" || has_user_or_password(*view) || view->has_fragment()) return false;
  const auto wanted = normalized_relay_url(text);
  if (!wanted) return false;
  const auto document = nlohmann::json::parse(pool.text(), nullptr, false);
  if (!document.is_object() || !document.contains("pool") || !document["pool"].is_array()) return false;
  for (const auto& entry : document["pool"]) {
    if (!entry.is_object() || entry.value("healthy", nlohmann::json()) != true) continue;
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) continue;
    if (normalized_relay_url(url->get<std::string>()) == wanted) return true;
  }
  return false;
}

bool is_public_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto a = address.to_v4().to_uint();
    static constexpr struct { int a, b, c, d, prefix; } kPrivate[] = {
        {0, 0, 0, 0, 8},      {10, 0, 0, 0, 8},     {127, 0, 0, 0, 8},     {224, 0, 0, 0, 3},
        {100, 64, 0, 0, 10},  {169, 254, 0, 0, 16}, {172, 16, 0, 0, 12},   {192, 0, 0, 0, 16},
        {192, 168, 0, 0, 16}, {192, 88, 99, 0, 24}, {198, 18, 0, 0, 15},   {198, 51, 100, 0, 24},
        {203, 0, 113, 0, 24}};
    for (const auto& net : kPrivate) {
      if (in_v4(a, v4(net.a, net.b, net.c, net.d), net.prefix)) return false;
    }
    return true;
  }
  const auto bytes = address.to_v6().to_bytes();
  const unsigned first = (unsigned(bytes[0]) << 8) | bytes[1];
  const unsigned second = (unsigned(bytes[2]) << 8) | bytes[3];
  if ((bytes[0] & 0xe0) != 0x20) return false;  // outside 2000::/3
  if (first == 0x2002) return false;
  if (first == 0x2001 && (second < 0x0200 || second == 0x0db8)) return false;
  return true;
}

bool public_relay_url(std::string_view text) {
  if (text.size() > kMaxRelayUrlBytes) return false;
  auto url = parse(text);
  if (!url || url->scheme() != "wss" || has_user_or_password(*url) || url->has_fragment() || url->has_query()) {
    return false;
  }
  if (!url->has_authority() || url->host_type() == urls::host_type::none ||
      url->host_type() == urls::host_type::ipvfuture) {
    return false;
  }
  const std::string host = plain_host(*url);
  if (host.empty() || !known_port(*url)) return false;
  if (auto address = host_address(host)) return is_public_ip(*address);
  return public_domain(host);
}

std::optional<RelayTarget> relay_target(std::string_view text) {
  auto url = parse(text);
  if (!url || !url->has_authority()) return std::nullopt;
  const std::string host = plain_host(*url);
  auto port = known_port(*url);
  if (host.empty() || !port) return std::nullopt;
  RelayTarget target;
  target.host = host;
  target.port = *port;
  target.target = url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
  if (url->has_query()) target.target += "?" + std::string(url->encoded_query());
  target.host_header = std::string(url->encoded_host_and_port());
  return target;
}

bool relay_url_uses_tls(std::string_view text) {
  auto url = parse(text);
  return url && core::ascii_lowercase(url->scheme()) == "wss";
}

std::optional<RelayTarget> admit_tor_relay_url(std::string_view text) {
  if (text.size() > kMaxRelayUrlBytes) return std::nullopt;
  auto url = parse(text);
  if (!url || url->scheme() != "wss" || has_user_or_password(*url) || url->has_fragment()) return std::nullopt;
  if (url->host_type() != urls::host_type::name) return std::nullopt;
  const std::string host = plain_host(*url);
  if (host_address(host) || !public_domain(host)) return std::nullopt;
  return relay_target(text);
}

void OnionTwinRests::set_resting(const std::string& onion, bool mark, core::Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == onion; });
  if (mark) entries_.emplace_back(onion, now);
}

OnionTwinRests& process_onion_twin_rests() {
  static OnionTwinRests rests;
  return rests;
}

std::optional<std::string> relay_twin_of(const RelayPool& pool, std::string_view host, std::uint16_t port) {
  if (port != kTwinPort) return std::nullopt;
  for (const auto& twin : pool.twins()) {
    if (twin.host == host) return twin.onion;
  }
  return std::nullopt;
}

std::optional<std::string> relay_onion_twin(
    const RelayPool& pool, std::string_view host, std::uint16_t port,
    const std::vector<std::pair<std::string, core::Clock::time_point>>& rests, core::Clock::time_point now) {
  auto twin = relay_twin_of(pool, host, port);
  if (!twin) return std::nullopt;
  for (const auto& [onion, marked] : rests) {
    if (onion == *twin && (now < marked || now - marked < kOnionTwinRest)) return std::nullopt;
  }
  return twin;
}

std::string relay_log_label(std::string_view pool_text, std::string_view host) {
  for (char next : {'/', ':'}) {
    const std::string needle = fmt::format("\"wss://{}{}", host, next);
    if (!host.empty() && pool_text.find(needle) != std::string_view::npos) return std::string(host);
  }
  return "other relay";
}

std::string relay_error_class(const boost::system::error_code& error, std::optional<unsigned> http_status) {
  namespace websocket = boost::beast::websocket;
  if (error == websocket::error::upgrade_declined && http_status) return fmt::format("http {}", *http_status);
  if (error.category() == boost::asio::error::get_ssl_category() ||
      error.category() == boost::asio::ssl::error::get_stream_category()) {
    return "tls";
  }
  if (error.category() == websocket::make_error_code(websocket::error::closed).category() ||
      error.category() == boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).category()) {
    return "protocol";
  }
  if (error == boost::asio::error::eof) return "io UnexpectedEof";
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category()) {
    switch (error.value()) {
      case ECONNREFUSED: return "io ConnectionRefused";
      case ECONNRESET: return "io ConnectionReset";
      case ECONNABORTED: return "io ConnectionAborted";
      case ETIMEDOUT: return "io TimedOut";
      case EPIPE: return "io BrokenPipe";
      case ENETUNREACH: return "io NetworkUnreachable";
      case EHOSTUNREACH: return "io HostUnreachable";
      case EADDRNOTAVAIL: return "io AddrNotAvailable";
      default: return "io Other";
    }
  }
  return "other";
}

} // namespace vorn::peerweave
