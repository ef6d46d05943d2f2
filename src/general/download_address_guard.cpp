#include "general/download_address_guard.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vorn {
namespace {

struct V4Range {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

constexpr V4Range kLoopbackV4{v4(127, 0, 0, 0), 8};

// Everything that is not a public unicast destination.
constexpr std::array<V4Range, 15> kRefusedV4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    kLoopbackV4,
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // former 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved and broadcast
}};

bool in_range(std::uint32_t address, const V4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.network & mask);
}

bool v4_allowed(std::uint32_t address, DownloadAddressPolicy policy) {
  if (policy == DownloadAddressPolicy::allow_loopback && in_range(address, kLoopbackV4)) return true;
  for (const auto& range : kRefusedV4) {
    if (in_range(address, range)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::uint8_t* bytes) { return v4(bytes[0], bytes[1], bytes[2], bytes[3]); }

bool has_prefix(const std::uint8_t* address, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), address);
}

// 2001::/23 holds protocol assignments; only the few that are reachable across
// the internet are destinations: Teredo (checked by the addresses it carries),
// the PCP, TURN and DNS-SD anycast addresses, AMT and AS112. Identifier space
// (ORCHID, drone entity tags) and benchmarking space name no host.
bool protocol_assignment_allowed(const std::uint8_t* b) {
  // Teredo (2001::/32) names its server in bytes 4 to 7 and the client, whose
  // address is the real destination, inverted in bytes 12 to 15.
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x00})) {
    return v4_allowed(v4_at(b + 4), DownloadAddressPolicy::public_only) &&
           v4_allowed(~v4_at(b + 12), DownloadAddressPolicy::public_only);
  }
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return b[15] >= 1 && b[15] <= 3;
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x03})) return true;              // AMT 2001:3::/32
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x04, 0x01, 0x12})) return true;  // AS112 2001:4:112::/48
  return false;
}

bool v6_allowed(const in6_addr& address, DownloadAddressPolicy policy) {
  const std::uint8_t* b = address.s6_addr;
  // A dual-stack socket's IPv4 destination.
  if (IN6_IS_ADDR_V4MAPPED(&address)) return v4_allowed(v4(b[12], b[13], b[14], b[15]), policy);
  if (IN6_IS_ADDR_LOOPBACK(&address)) return policy == DownloadAddressPolicy::allow_loopback;
  // NAT64 (64:ff9b::/96) carries an IPv4 destination in its last four bytes.
  static constexpr std::array<std::uint8_t, 12> kNat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64.data(), kNat64.size()) == 0) {
    return v4_allowed(v4_at(b + 12), DownloadAddressPolicy::public_only);
  }
  // Beyond those only global unicast (2000::/3) reaches a public host: the
  // rest is unspecified, IPv4-compatible, translation, discard and dummy
  // prefixes, segment-routing SIDs, unique and link local, multicast, or not
  // yet assigned, and any of them may route somewhere local.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (has_prefix(b, {0x20, 0x01, 0x0d, 0xb8})) return false;              // documentation 2001:db8::/32
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0) return false;  // documentation 3fff::/20
  // 6to4 (2002::/16) tunnels to the IPv4 address in bytes 2 to 5.
  if (has_prefix(b, {0x20, 0x02})) return v4_allowed(v4_at(b + 2), DownloadAddressPolicy::public_only);
  if (has_prefix(b, {0x20, 0x01}) && (b[2] & 0xFE) == 0) return protocol_assignment_allowed(b);
  return true;
}

} // namespace

bool download_address_allowed(const sockaddr* address, socklen_t length, DownloadAddressPolicy policy) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return v4_allowed(ntohl(in.sin_addr.s_addr), policy);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return v6_allowed(in6.sin6_addr, policy);
  }
  return false;
}

} // namespace vorn
