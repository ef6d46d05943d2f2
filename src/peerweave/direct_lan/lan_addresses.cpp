#include "peerweave/direct_lan/lan_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace vorn::peerweave {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

bool is_lan_v4(const address_v4& v4) {
  const auto b = v4.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

bool is_link_local_v6(const address_v6& v6) {
  const auto b = v6.to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::uint32_t mask_v4(unsigned prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix, 32u)); }

bool v4_in(const LanNetworkV4& net, const address_v4& a) {
  if (net.prefix == 0) return false;
  const auto mask = mask_v4(net.prefix);
  return (net.address.to_uint() & mask) == (a.to_uint() & mask);
}

bool v6_in(const LanNetworkV6& net, const address_v6& a) {
  if (net.prefix == 0) return false;
  const auto n = net.address.to_bytes();
  const auto b = a.to_bytes();
  unsigned bits = std::min(net.prefix, 128u);
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((n[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

auto endpoint_key(const LanEndpoint& e) {
  const auto a = e.address();
  const bool v6 = a.is_v6();
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;
  if (v6) {
    bytes = a.to_v6().to_bytes();
    scope = a.to_v6().scope_id();
  } else {
    const auto b4 = a.to_v4().to_bytes();
    std::copy(b4.begin(), b4.end(), bytes.begin());
  }
  return std::make_tuple(v6, bytes, e.port(), scope);
}

unsigned prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  unsigned bits = 0;
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  for (std::size_t i = 0; i < len; ++i) bits += static_cast<unsigned>(__builtin_popcount(p[i]));
  return bits;
}

} // namespace

bool is_lan_address(const address& a) {
  if (a.is_v4()) return is_lan_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_lan_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc || is_link_local_v6(v6);
}

std::vector<LanEndpoint> list_lan_addresses(const std::vector<LanInterface>& interfaces) {
  std::vector<LanEndpoint> out;
  auto take = [&](const LanEndpoint& candidate) {
    if (out.size() >= kMaxLanAddresses || !is_lan_address(candidate.address())) return;
    const auto key = endpoint_key(candidate);
    for (const auto& e : out)
      if (endpoint_key(e) == key) return;
    out.push_back(candidate);
  };
  for (const auto& iface : interfaces) {
    for (const auto& net : iface.ipv4) take(LanEndpoint(net.address, 0));
    for (std::size_t i = 0; i < iface.ipv6.size(); ++i) {
      auto v6 = iface.ipv6[i].address;
      std::uint32_t scope = 0;
      if (is_link_local_v6(v6)) {
        scope = i < iface.ipv6_scopes.size() && iface.ipv6_scopes[i] != 0 ? iface.ipv6_scopes[i] : iface.index;
      }
      v6.scope_id(scope);
      take(LanEndpoint(v6, 0));
    }
    if (out.size() >= kMaxLanAddresses) break;
  }
  return out;
}

bool address_in_interfaces(const std::vector<LanInterface>& interfaces, const address& a, std::uint32_t scope_id) {
  if (!is_lan_address(a)) return false;
  std::optional<address_v4> v4;
  if (a.is_v4()) v4 = a.to_v4();
  else if (a.to_v6().is_v4_mapped()) v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  for (const auto& iface : interfaces) {
    if (v4) {
      for (const auto& net : iface.ipv4)
        if (v4_in(net, *v4)) return true;
      continue;
    }
    for (std::size_t i = 0; i < iface.ipv6.size(); ++i) {
      if (!v6_in(iface.ipv6[i], a.to_v6())) continue;
      if (scope_id == 0 || scope_id == iface.index) return true;
      if (i < iface.ipv6_scopes.size() && iface.ipv6_scopes[i] == scope_id) return true;
    }
  }
  return false;
}

void sort_lan_endpoints(std::vector<LanEndpoint>& endpoints) {
  std::sort(endpoints.begin(), endpoints.end(),
            [](const LanEndpoint& x, const LanEndpoint& y) { return endpoint_key(x) < endpoint_key(y); });
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end(),
                              [](const LanEndpoint& x, const LanEndpoint& y) {
                                return endpoint_key(x) == endpoint_key(y);
                              }),
                  endpoints.end());
}

std::optional<std::vector<LanInterface>> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::map<std::string, LanInterface> by_name;
  std::vector<std::string> order;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto [entry, fresh] = by_name.try_emplace(it->ifa_name);
    if (fresh) {
      order.push_back(it->ifa_name);
      entry->second.name = it->ifa_name;
      entry->second.index = if_nametoindex(it->ifa_name);
      entry->second.flags = it->ifa_flags;
    }
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      entry->second.ipv4.push_back({address_v4(b), prefix_of(it->ifa_netmask)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      entry->second.ipv6.push_back({address_v6(b), prefix_of(it->ifa_netmask)});
      entry->second.ipv6_scopes.push_back(sin6->sin6_scope_id);
    }
  }
  freeifaddrs(list);
  std::vector<LanInterface> out;
  for (const auto& name : order) out.push_back(std::move(by_name[name]));
  return out;
}

} // namespace vorn::peerweave
