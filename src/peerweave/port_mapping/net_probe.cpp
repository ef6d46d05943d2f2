#include "peerweave/port_mapping/net_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>

namespace vorn::peerweave::port_mapping {

namespace {

struct Range {
  std::uint32_t base;
  unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in_range(std::uint32_t address, Range range) {
  if (range.prefix == 0) return true;
  const std::uint32_t mask = range.prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> range.prefix);
  return (address & mask) == (range.base & mask);
}

constexpr Range kNotPublic[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},
    {v4(192, 0, 170, 0), 24}, {v4(192, 88, 99, 0), 24},  {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},
};

constexpr Range kPrivateOrLinkLocal[] = {
    {v4(10, 0, 0, 0), 8}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(169, 254, 0, 0), 16}};

bool inside_network(Ipv4 candidate, InterfaceAddress own) {
  return in_range(candidate.to_uint(), Range{own.address.to_uint(), own.prefix});
}

// /proc/net/route writes addresses as the host-order hex of the network-order value.
std::optional<Ipv4> route_hex_address(const std::string& hex) {
  if (hex.size() != 8) return std::nullopt;
  std::uint32_t raw = 0;
  std::istringstream in(hex);
  in >> std::hex >> raw;
  if (in.fail()) return std::nullopt;
  return Ipv4(ntohl(raw));
}

} // namespace

bool is_public_ipv4(Ipv4 address) {
  const auto value = address.to_uint();
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic),
                      [value](Range range) { return in_range(value, range); });
}

bool is_private_or_link_local(Ipv4 address) {
  const auto value = address.to_uint();
  return std::any_of(std::begin(kPrivateOrLinkLocal), std::end(kPrivateOrLinkLocal),
                     [value](Range range) { return in_range(value, range); });
}

std::optional<DefaultInterface> KernelNetSnapshot::default_interface() {
  std::ifstream routes("/proc/net/route");
  if (!routes) return std::nullopt;
  std::string line;
  std::getline(routes, line);  // column titles
  std::optional<DefaultInterface> found;
  unsigned best_metric = ~0u;
  struct Row {
    std::string iface;
    Ipv4 gateway;
    unsigned metric;
  };
  std::vector<Row> rows;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    auto address = route_hex_address(gateway);
    if (!address) continue;
    rows.push_back({iface, *address, static_cast<unsigned>(std::stoul(metric))});
  }
  for (const auto& row : rows) {
    if (row.metric < best_metric) {
      best_metric = row.metric;
      found = DefaultInterface{row.iface, {}, {}};
    }
  }
  if (!found) return std::nullopt;
  for (const auto& row : rows) {
    if (row.iface == found->name && !row.gateway.is_unspecified()) found->gateways.push_back(row.gateway);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || found->name != entry->ifa_name) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      unsigned prefix = 32;
      if (entry->ifa_netmask) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        prefix = static_cast<unsigned>(std::popcount(ntohl(mask->sin_addr.s_addr)));
      }
      found->addresses.push_back({Ipv4(ntohl(address->sin_addr.s_addr)), prefix});
    }
    freeifaddrs(list);
  }
  return found;
}

std::optional<std::string> KernelNetSnapshot::hardware_address(const std::string& interface, Ipv4 neighbour) {
  std::ifstream arp("/proc/net/arp");
  if (!arp) return std::nullopt;
  std::string line;
  std::getline(arp, line);
  const auto wanted = neighbour.to_string();
  while (std::getline(arp, line)) {
    std::istringstream fields(line);
    std::string ip, type, flags, mac, mask, device;
    if (!(fields >> ip >> type >> flags >> mac >> mask >> device)) continue;
    if (ip != wanted || device != interface) continue;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mac.size() != 17 || mac == "00:00:00:00:00:00") return std::nullopt;
    return mac;
  }
  return std::nullopt;
}

std::optional<LanAddress> lan_address_probe(NetSnapshot& net, std::optional<Ipv4> local) {
  auto route = net.default_interface();
  if (!route) return std::nullopt;
  for (auto gateway : route->gateways) {
    if (!is_private_or_link_local(gateway)) continue;
    for (auto own : route->addresses) {
      if (!is_private_or_link_local(own.address) || own.address == gateway) continue;
      if (local && own.address != *local) continue;
      if (!inside_network(gateway, own)) continue;
      auto mac = net.hardware_address(route->name, gateway);
      if (mac && *mac == "00:00:00:00:00:00") mac.reset();
      return LanAddress{own.address, gateway, std::move(mac)};
    }
  }
  return std::nullopt;
}

std::optional<Ipv4> public_address_probe(NetSnapshot& net) {
  auto route = net.default_interface();
  if (!route) return std::nullopt;
  for (auto own : route->addresses) {
    if (is_public_ipv4(own.address)) return own.address;
  }
  if (auto lan = lan_address_probe(net, std::nullopt)) return lan->local;
  return std::nullopt;
}

} // namespace vorn::peerweave::port_mapping
