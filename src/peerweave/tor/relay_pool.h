#pragma once

// The built-in relay pool and the URL rules of relay sockets.
//
// RelayPool is one JSON document compiled into the program (118 lines,
// two-space indentation): nine public wss relays with their operators and
// limits, and four well-known URLs. The host reads only `pool`, `url` and
// `healthy` of it (to admit socket URLs) and searches its text for relay
// hosts (to name relays in log records). Two pool relays have an onion twin:
// a connection through Tor to one of them tries the twin first, and a twin
// that failed while the public address worked rests for 30 minutes.
//
// The hosts, operator keys and twins are configuration: the built-in set
// ships in relay_pool.cpp, and tests build a pool of their own with
// RelayPool(config) and hand it to the relay registries.
//
// Thread-safety: a RelayPool is immutable; OnionTwinRests has its own mutex.
// Everything else is a pure function.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "vorn/core/clock.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxRelayUrlBytes = 2048;
inline constexpr std::uint16_t kTwinPort = 443;
inline constexpr auto kOnionTwinRest = std::chrono::seconds(1800);

struct RelayOnionTwin {
  std::string host;   // the pool host, compared byte for byte
  std::string onion;  // its 62-byte version 3 onion address
};

struct RelayPoolConfig {
  // Nine hosts (with a port where a test needs one); entries 7 and 8 use the
  // path "/nostr", the others "/".
  std::array<std::string, 9> hosts;
  // Seven operator keys (64 lower-case hex); entries 7, 8 and 9 share the seventh.
  std::array<std::string, 7> operators;
  std::array<RelayOnionTwin, 2> twins;
};

// The configuration this program ships.
[[nodiscard]] const RelayPoolConfig& built_in_relay_pool_config();

class RelayPool {
 public:
  explicit RelayPool(RelayPoolConfig config);

  // The document: 118 lines, each ending in a line feed.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::array<RelayOnionTwin, 2>& twins() const { return config_.twins; }
  [[nodiscard]] std::string entry_url(std::size_t index) const;

 private:
  RelayPoolConfig config_;
  std::string text_;
};

[[nodiscard]] const RelayPool& built_in_relay_pool();

// One URL form for comparisons: lower-case scheme and host, the scheme's
// default port dropped, an empty path written "/", percent-encoding
// normalised. None when the text is not a URL.
[[nodiscard]] std::optional<std::string> normalized_relay_url(std::string_view url);

// True when `url` is a wss URL without user, password or fragment whose
// normalised form equals that of a healthy pool entry.
[[nodiscard]] bool relay_url_in_pool(const RelayPool& pool, std::string_view url);

// Globally routable addresses only (the special-purpose ranges refused).
[[nodiscard]] bool is_public_ip(const boost::asio::ip::address& address);

// A lifeline relay: wss, no user, password, fragment or query, at most 2,048
// bytes, and a public host: a dotted domain that is not local, internal or an
// onion, or a public address literal.
[[nodiscard]] bool public_relay_url(std::string_view url);

// The parts a connection needs of an admitted URL.
struct RelayTarget {
  std::string host;  // brackets of an IPv6 literal removed
  std::uint16_t port = 443;
  std::string target;  // path and query for the upgrade request
  std::string host_header;
};

// The URL rules of a connection through Tor: wss, a dotted domain host that
// is not an onion, local or internal name, at most 2,048 bytes, no user,
// password or fragment; a query is allowed. None when refused.
[[nodiscard]] std::optional<RelayTarget> admit_tor_relay_url(std::string_view url);

// Host, port and target of any URL with a host and a known port (ws 80,
// wss 443); for the direct path, whose callers admitted the URL already.
[[nodiscard]] std::optional<RelayTarget> relay_target(std::string_view url);

// Whether the URL's scheme is wss (TLS) rather than ws.
[[nodiscard]] bool relay_url_uses_tls(std::string_view url);

// The process-wide memory of onion twins that failed while their relay's
// public address worked: (address, when marked), at most two entries.
class OnionTwinRests {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Callers hold lock().
  [[nodiscard]] const std::vector<std::pair<std::string, core::Clock::time_point>>& entries() const {
    return entries_;
  }
  // Removes `onion` and, when `mark`, appends it with `now`. Callers hold lock().
  void set_resting(const std::string& onion, bool mark, core::Clock::time_point now);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, core::Clock::time_point>> entries_;
};

[[nodiscard]] OnionTwinRests& process_onion_twin_rests();

// The usable twin of host:port: port 443, a twin host, and not resting.
[[nodiscard]] std::optional<std::string> relay_onion_twin(
    const RelayPool& pool, std::string_view host, std::uint16_t port,
    const std::vector<std::pair<std::string, core::Clock::time_point>>& rests, core::Clock::time_point now);

// The twin of a host whatever its rest, for the resting bookkeeping.
[[nodiscard]] std::optional<std::string> relay_twin_of(const RelayPool& pool, std::string_view host,
                                                       std::uint16_t port);

// The host when the pool text names it as a relay, else "other relay".
[[nodiscard]] std::string relay_log_label(std::string_view pool_text, std::string_view host);

// The short class of a WebSocket failure for log records: "http <status>",
// "io <kind>", "tls", "protocol", "url" or "other".
[[nodiscard]] std::string relay_error_class(const boost::system::error_code& error,
                                            std::optional<unsigned> http_status = std::nullopt);

} // namespace vorn::peerweave
