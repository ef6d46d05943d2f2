#pragma once

// IP address literals as candidates and ICE server URLs carry them, and the
// address ranges the direct layer's route rules name.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::peerweave {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// One parsed literal: an IPv4 dotted quad, or an IPv6 address (no brackets,
// no zone).
struct IpLiteral {
  std::optional<Ipv4> v4;
  Ipv6 v6{};
};

[[nodiscard]] std::optional<IpLiteral> parse_ip_literal(std::string_view text);

// 0.0.0.0, 255.255.255.255, 127.0.0.0/8 and 224.0.0.0/4.
[[nodiscard]] bool ipv4_unusable(const Ipv4& a);
// 10/8, 172.16/12, 192.168/16 and 169.254/16.
[[nodiscard]] bool ipv4_private_or_link_local(const Ipv4& a);
// ::ffff:0:0/96.
[[nodiscard]] bool ipv6_mapped(const Ipv6& a);
// ::, ::1 and ff00::/8.
[[nodiscard]] bool ipv6_unusable(const Ipv6& a);
// fc00::/7 and fe80::/10.
[[nodiscard]] bool ipv6_unique_local_or_link_local(const Ipv6& a);

[[nodiscard]] std::string ipv4_text(const Ipv4& a);
[[nodiscard]] std::string ipv6_text(const Ipv6& a);

} // namespace vorn::peerweave
