#pragma once

// What the friend relay asks of the machine's network: the address friends
// may reach (a public IPv4 address of the default interface, else the LAN
// address behind the router), the global IPv6 addresses, and a router port
// mapping. Behind one interface so tests can describe a network; the kernel
// one reads the routing tables and the interface list.
//
// Thread-safety: any thread; the probes block briefly.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "peerweave/port_mapping/controller.h"
#include "peerweave/port_mapping/net_probe.h"

namespace vorn::peerweave::friend_relay {

class RelayNetwork {
 public:
  virtual ~RelayNetwork() = default;
  // The default interface's first public IPv4 address, else its LAN address
  // that reaches a private gateway, else none.
  [[nodiscard]] virtual std::optional<port_mapping::Ipv4> public_address_probe() = 0;
  // Every interface's IPv6 candidates (2000::/3 without 2002::/16, 3fff::/16,
  // 2001:0::/32 and 2001:db8::/32), in the order the system lists them.
  [[nodiscard]] virtual std::vector<boost::asio::ip::address_v6> global_ipv6_addresses() = 0;
  // A router mapping of `local`, or none.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<port_mapping::MappedPort>> map_port(
      port_mapping::StillWanted still_wanted, port_mapping::SocketV4 local) = 0;
};
using RelayNetworkPtr = std::shared_ptr<RelayNetwork>;

// True for an IPv6 relay candidate (see global_ipv6_addresses).
[[nodiscard]] bool is_ipv6_candidate(const boost::asio::ip::address_v6& address);

// The kernel's tables and the process's port mapper; mappings are recorded
// in `lease_dir` (none: no mapping is attempted).
[[nodiscard]] RelayNetworkPtr make_kernel_relay_network(
    std::function<std::optional<std::filesystem::path>()> lease_dir);

} // namespace vorn::peerweave::friend_relay
