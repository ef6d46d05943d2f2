#pragma once

// The two ways we talk to the router: UDP datagrams to its port 5351 on a
// socket bound to the mapped local address (PCP and NAT-PMP), and small HTTP
// requests from that address (UPnP IGD). Both are bounded in time and size and
// report failure only as "no answer".
//
// Thread-safety: the awaitables run on the caller's executor; a socket belongs
// to one exchange at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "peerweave/port_mapping/net_probe.h"

namespace vorn::peerweave::port_mapping {

// Asked before every step that costs a network exchange; false ends the work
// as if the router had not answered.
using StillWanted = std::function<bool()>;

inline constexpr std::chrono::milliseconds kFirstAnswerWait{300};
inline constexpr std::chrono::milliseconds kSecondAnswerWait{550};
inline constexpr std::chrono::milliseconds kRouterHttpTimeout{850};
inline constexpr std::size_t kMaxRouterBody = 65'536;

// A UDP socket bound to (local, any port) and connected to (router, port).
[[nodiscard]] boost::asio::awaitable<std::optional<boost::asio::ip::udp::socket>> open_router_socket(
    Ipv4 router, Ipv4 local, std::uint16_t port);

// One judged datagram: none means "not for us".
template <typename R>
using Judge = std::function<std::optional<R>(std::span<const std::uint8_t>)>;

// Two attempts (0.30 s, then 0.55 s of waiting), `still_wanted` before each;
// skipped datagrams do not restart the wait. A send or receive error ends it.
template <typename R>
[[nodiscard]] boost::asio::awaitable<std::optional<R>> udp_exchange(boost::asio::ip::udp::socket& socket,
                                                                    std::span<const std::uint8_t> request,
                                                                    std::size_t buffer_size, Judge<R> judge,
                                                                    const StillWanted& still_wanted);

// Receives into `buffer` until `deadline`; none on time-out or error.
[[nodiscard]] boost::asio::awaitable<std::optional<std::size_t>> receive_until(
    boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
    std::chrono::steady_clock::time_point deadline, boost::asio::ip::udp::endpoint* sender = nullptr);

struct HttpAnswer {
  unsigned status = 0;
  std::string body;  // at most 64 KiB of valid UTF-8
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http URL on an IPv4 literal
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request from `local` with the 0.85 s limit, no proxy, no redirects;
// none on any transport failure or a body over 65,536 bytes or not UTF-8.
[[nodiscard]] boost::asio::awaitable<std::optional<HttpAnswer>> router_http(Ipv4 local, HttpRequest request);

} // namespace vorn::peerweave::port_mapping
