#pragma once

// SSDP discovery of the router's UPnP IGD: one M-SEARCH with a multicast TTL
// of 1 from the mapped local address, the first answer from the router's own
// address within 0.95 s, then its device description over HTTP.
//
// Thread-safety: runs in the caller's coroutine; owns its socket.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "peerweave/port_mapping/igd.h"
#include "peerweave/port_mapping/router_io.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::chrono::milliseconds kSsdpAnswerWait{950};

[[nodiscard]] boost::asio::awaitable<std::optional<Controller>> discover_gateway(Ipv4 router, Ipv4 local,
                                                                               StillWanted still_wanted);

} // namespace vorn::peerweave::port_mapping
