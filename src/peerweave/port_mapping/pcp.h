#pragma once

// PCP (RFC 6887) ANNOUNCE and MAP requests for UDP over IPv4, and the judges
// of the router's answers. A judge looks at one datagram: nothing means "not
// for us, keep waiting".
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "peerweave/port_mapping/natpmp.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::uint32_t kPcpLifetime = 120;
inline constexpr std::size_t kPcpReceiveBuffer = 1100;

using Nonce = std::array<std::uint8_t, 12>;
using PcpMapRequest = std::array<std::uint8_t, 60>;
using PcpMapAnswer = std::variant<Granted, Refused, Deleted>;

[[nodiscard]] std::array<std::uint8_t, 24> pcp_announce_request(Ipv4 local);
// `suggest` is the external address and port to ask for again (renewals only).
[[nodiscard]] PcpMapRequest pcp_map_request(Ipv4 local, std::uint16_t internal_port, const Nonce& nonce,
                                            std::uint32_t lifetime, std::optional<Granted> suggest);

// At least 24 bytes with byte 1 = 0x80: supported when version 2 and result 0.
[[nodiscard]] std::optional<bool> judge_pcp_announce(std::span<const std::uint8_t> datagram);
// At least 60 bytes, 2 0x81, the request's nonce, UDP and internal port.
[[nodiscard]] std::optional<PcpMapAnswer> judge_pcp_map(std::span<const std::uint8_t> datagram,
                                                        const PcpMapRequest& request, std::uint32_t lifetime);

} // namespace vorn::peerweave::port_mapping
