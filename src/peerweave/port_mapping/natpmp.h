#pragma once

// NAT-PMP (RFC 6886) requests and the judges of the router's answers. A judge
// looks at one datagram: nothing means "not for us, keep waiting".
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "peerweave/port_mapping/net_probe.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::uint16_t kRouterControlPort = 5351;
inline constexpr std::uint32_t kNatPmpLifetime = 60;
inline constexpr std::size_t kNatPmpReceiveBuffer = 64;

struct NatPmpAddress {
  Ipv4 external;
  std::uint32_t epoch = 0;
};

struct Granted {
  Ipv4 external;
  std::uint16_t port = 0;
  std::uint32_t lifetime = 0;
  bool operator==(const Granted&) const = default;
};
struct Refused {
  std::uint16_t code = 0;
  bool operator==(const Refused&) const = default;
};
// A PCP deletion the router confirmed.
struct Deleted {
  bool operator==(const Deleted&) const = default;
};

using NatPmpMapAnswer = std::variant<Granted, Refused>;

[[nodiscard]] std::array<std::uint8_t, 2> natpmp_address_request();
[[nodiscard]] std::array<std::uint8_t, 12> natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested,
                                                             std::uint32_t lifetime);

// Exactly 12 bytes, 0 128 0 0, and a public address.
[[nodiscard]] std::optional<NatPmpAddress> judge_natpmp_address(std::span<const std::uint8_t> datagram);
// Exactly 16 bytes, 0 129, the request's internal port; success needs an epoch
// within E..E+3, a non-zero port and lifetime.
[[nodiscard]] std::optional<NatPmpMapAnswer> judge_natpmp_map(std::span<const std::uint8_t> datagram,
                                                              std::uint16_t internal_port, NatPmpAddress address);

// The answer to a deletion (a mapping request with lifetime 0): 16 bytes,
// 0 129, the internal port; result 0 with lifetime 0 is the confirmation.
[[nodiscard]] std::optional<std::variant<Deleted, Refused>> judge_natpmp_delete(std::span<const std::uint8_t> datagram,
                                                                               std::uint16_t internal_port);

} // namespace vorn::peerweave::port_mapping
