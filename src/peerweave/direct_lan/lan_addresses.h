#pragma once

// Where LAN links may go: the local-network address class, the interface
// snapshot a LAN service holds, the addresses it listens on (at most 16, one
// port) and the check that a peer's address lies in one of its subnets.
//
// Thread-safety: pure functions, except list_network_interfaces (a system call).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::peerweave {

inline constexpr std::size_t kMaxLanAddresses = 16;
inline constexpr std::size_t kMaxPeerAddresses = 4;

using LanEndpoint = boost::asio::ip::tcp::endpoint;

struct LanNetworkV4 {
  boost::asio::ip::address_v4 address;
  unsigned prefix = 0;
};

struct LanNetworkV6 {
  boost::asio::ip::address_v6 address;  // its own scope id is ignored; see scopes
  unsigned prefix = 0;
};

// One up, non-loopback interface as listed.
struct LanInterface {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t flags = 0;
  std::vector<LanNetworkV4> ipv4;
  std::vector<LanNetworkV6> ipv6;
  // The scope id of each IPv6 network, by position; may be shorter.
  std::vector<std::uint32_t> ipv6_scopes;
};

// 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10, and
// ::ffff:a.b.c.d of a passing IPv4 address.
[[nodiscard]] bool is_lan_address(const boost::asio::ip::address& address);
// Up to 16 distinct LAN addresses with port 0, interfaces in order, IPv4 first.
[[nodiscard]] std::vector<LanEndpoint> list_lan_addresses(const std::vector<LanInterface>& interfaces);
// A LAN address inside a network (nonzero prefix) of one of the interfaces,
// IPv6 also by scope.
[[nodiscard]] bool address_in_interfaces(const std::vector<LanInterface>& interfaces,
                                         const boost::asio::ip::address& address, std::uint32_t scope_id);
// IPv4 before IPv6, then address bytes, port and scope; duplicates removed.
void sort_lan_endpoints(std::vector<LanEndpoint>& endpoints);

// The interfaces that are up and not loopback, from getifaddrs; none on failure.
[[nodiscard]] std::optional<std::vector<LanInterface>> list_network_interfaces();

} // namespace vorn::peerweave
