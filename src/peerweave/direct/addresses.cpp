#include "peerweave/direct/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vorn::peerweave {

std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
  // inet_pton wants a terminated string; a literal is short.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::array<char, 46> copy{};
  std::memcpy(copy.data(), text.data(), text.size());
  IpLiteral out;
  Ipv4 v4{};
  if (inet_pton(AF_INET, copy.data(), v4.data()) == 1) {
    out.v4 = v4;
    return out;
  }
  if (inet_pton(AF_INET6, copy.data(), out.v6.data()) == 1) return out;
  return std::nullopt;
}

bool ipv4_unusable(const Ipv4& a) {
  const bool zero = a == Ipv4{0, 0, 0, 0};
  const bool broadcast = a == Ipv4{255, 255, 255, 255};
  return zero || broadcast || a[0] == 127 || (a[0] & 0xf0) == 224;
}

bool ipv4_private_or_link_local(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool ipv6_mapped(const Ipv6& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

bool ipv6_unusable(const Ipv6& a) {
  const bool leading_zero = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return (leading_zero && (a[15] == 0 || a[15] == 1)) || a[0] == 0xff;
}

bool ipv6_unique_local_or_link_local(const Ipv6& a) {
  return (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

std::string ipv4_text(const Ipv4& a) {
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, a.data(), buffer, sizeof buffer);
  return buffer;
}

std::string ipv6_text(const Ipv6& a) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), buffer, sizeof buffer);
  return buffer;
}

} // namespace vorn::peerweave
