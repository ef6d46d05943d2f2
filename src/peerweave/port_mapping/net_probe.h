#pragma once

// Network facts the router port mapping and the friend relay rest on: which
// IPv4 addresses are public, which local address reaches which router, and the
// router's hardware address. The kernel's tables sit behind NetSnapshot so
// tests can describe a network without owning one.
//
// Thread-safety: the free functions are pure; KernelNetSnapshot reads /proc and
// the interface list and blocks briefly (run it on a blocking thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace vorn::peerweave::port_mapping {

using Ipv4 = boost::asio::ip::address_v4;

// True for a globally routable address; false for the private, shared,
// loopback, link-local, documentation, benchmark, multicast and reserved ranges.
[[nodiscard]] bool is_public_ipv4(Ipv4 address);
// 10/8, 172.16/12, 192.168/16 or 169.254/16: the local addresses a router maps.
[[nodiscard]] bool is_private_or_link_local(Ipv4 address);

struct InterfaceAddress {
  Ipv4 address;
  unsigned prefix = 32;
};

// The interface that carries the default route.
struct DefaultInterface {
  std::string name;
  std::vector<Ipv4> gateways;              // of its default routes, in table order
  std::vector<InterfaceAddress> addresses;  // its own IPv4 addresses
};

class NetSnapshot {
 public:
  virtual ~NetSnapshot() = default;
  // None when no default route exists.
  [[nodiscard]] virtual std::optional<DefaultInterface> default_interface() = 0;
  // The neighbour table's hardware address of `neighbour` on `interface`, as
  // six lowercase two-digit hex bytes joined by colons; none when unknown.
  [[nodiscard]] virtual std::optional<std::string> hardware_address(const std::string& interface,
                                                                    Ipv4 neighbour) = 0;
};
using NetSnapshotPtr = std::shared_ptr<NetSnapshot>;

// /proc/net/route, the interface list and /proc/net/arp.
class KernelNetSnapshot final : public NetSnapshot {
 public:
  [[nodiscard]] std::optional<DefaultInterface> default_interface() override;
  [[nodiscard]] std::optional<std::string> hardware_address(const std::string& interface,
                                                            Ipv4 neighbour) override;
};

struct LanAddress {
  Ipv4 local;
  Ipv4 router;
  std::optional<std::string> router_mac;  // "00:00:00:00:00:00" reads as none
};

// The first (gateway, own address) pair of the default interface where both are
// private or link-local, differ, the own address equals `local` when given, and
// the gateway lies inside the own address's network. Blocking.
[[nodiscard]] std::optional<LanAddress> lan_address_probe(NetSnapshot& net, std::optional<Ipv4> local);
// The default interface's first public IPv4 address; else the LAN address of
// lan_address_probe; else none. Blocking.
[[nodiscard]] std::optional<Ipv4> public_address_probe(NetSnapshot& net);

} // namespace vorn::peerweave::port_mapping
