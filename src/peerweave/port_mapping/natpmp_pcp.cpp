#include <algorithm>
#include <limits>

#include "peerweave/port_mapping/natpmp.h"
#include "peerweave/port_mapping/pcp.h"

namespace vorn::peerweave::port_mapping {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}
void put16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}
void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
// IPv4-mapped IPv6: ten zero bytes, 0xff 0xff, the address.
void put_mapped(std::span<std::uint8_t> out, std::size_t at, Ipv4 address) {
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 10, 0);
  out[at + 10] = 0xff;
  out[at + 11] = 0xff;
  auto bytes = address.to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 12));
}

} // namespace

std::array<std::uint8_t, 2> natpmp_address_request() { return {0, 0}; }

std::array<std::uint8_t, 12> natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested,
                                                std::uint32_t lifetime) {
  std::array<std::uint8_t, 12> out{};
  out[1] = 1;
  put16(out, 4, internal_port);
  put16(out, 6, suggested);
  put32(out, 8, lifetime);
  return out;
}

std::optional<NatPmpAddress> judge_natpmp_address(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != 12) return std::nullopt;
  if (datagram[0] != 0 || datagram[1] != 0x80 || datagram[2] != 0 || datagram[3] != 0) return std::nullopt;
  const Ipv4 external(be32(datagram, 8));
  if (!is_public_ipv4(external)) return std::nullopt;
  return NatPmpAddress{external, be32(datagram, 4)};
}

std::optional<NatPmpMapAnswer> judge_natpmp_map(std::span<const std::uint8_t> datagram, std::uint16_t internal_port,
                                                NatPmpAddress address) {
  if (datagram.size() != 16 || datagram[0] != 0 || datagram[1] != 0x81) return std::nullopt;
  if (be16(datagram, 8) != internal_port) return std::nullopt;
  if (auto code = be16(datagram, 2); code != 0) return NatPmpMapAnswer{Refused{code}};
  const auto epoch = be32(datagram, 4);
  const auto upper = address.epoch > std::numeric_limits<std::uint32_t>::max() - 3
                         ? std::numeric_limits<std::uint32_t>::max()
                         : address.epoch + 3;
  const auto port = be16(datagram, 10);
  const auto lifetime = be32(datagram, 12);
  if (epoch < address.epoch || epoch > upper || port == 0 || lifetime == 0) return std::nullopt;
  return NatPmpMapAnswer{Granted{address.external, port, lifetime}};
}

std::optional<std::variant<Deleted, Refused>> judge_natpmp_delete(std::span<const std::uint8_t> datagram,
                                                                 std::uint16_t internal_port) {
  using Answer = std::variant<Deleted, Refused>;
  if (datagram.size() != 16 || datagram[0] != 0 || datagram[1] != 0x81) return std::nullopt;
  if (be16(datagram, 8) != internal_port) return std::nullopt;
  if (auto code = be16(datagram, 2); code != 0) return Answer{Refused{code}};
  if (be32(datagram, 12) != 0) return std::nullopt;
  return Answer{Deleted{}};
}

std::array<std::uint8_t, 24> pcp_announce_request(Ipv4 local) {
  std::array<std::uint8_t, 24> out{};
  out[0] = 2;
  put_mapped(out, 8, local);
  return out;
}

PcpMapRequest pcp_map_request(Ipv4 local, std::uint16_t internal_port, const Nonce& nonce, std::uint32_t lifetime,
                              std::optional<Granted> suggest) {
  PcpMapRequest out{};
  out[0] = 2;
  out[1] = 1;
  put32(out, 4, lifetime);
  put_mapped(out, 8, local);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
  out[36] = 17;
  put16(out, 40, internal_port);
  if (suggest && lifetime != 0) {
    put16(out, 42, suggest->port);
    put_mapped(out, 44, suggest->external);
  }
  return out;
}

std::optional<bool> judge_pcp_announce(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 24 || datagram[1] != 0x80) return std::nullopt;
  return datagram[0] == 2 && datagram[3] == 0;
}

std::optional<PcpMapAnswer> judge_pcp_map(std::span<const std::uint8_t> datagram, const PcpMapRequest& request,
                                          std::uint32_t lifetime) {
  if (datagram.size() < 60 || datagram[0] != 2 || datagram[1] != 0x81) return std::nullopt;
  if (!std::equal(request.begin() + 24, request.begin() + 36, datagram.begin() + 24)) return std::nullopt;
  if (datagram[36] != 17 || be16(datagram, 40) != be16(request, 40)) return std::nullopt;
  if (datagram[3] != 0) return PcpMapAnswer{Refused{datagram[3]}};
  const auto granted_lifetime = be32(datagram, 4);
  if (lifetime == 0) {
    if (granted_lifetime != 0) return std::nullopt;
    return PcpMapAnswer{Deleted{}};
  }
  const bool mapped = std::all_of(datagram.begin() + 44, datagram.begin() + 54, [](auto b) { return b == 0; }) &&
                      datagram[54] == 0xff && datagram[55] == 0xff;
  const auto port = be16(datagram, 42);
  if (!mapped || granted_lifetime == 0 || port == 0) return std::nullopt;
  return PcpMapAnswer{Granted{Ipv4(be32(datagram, 56)), port, granted_lifetime}};
}

} // namespace vorn::peerweave::port_mapping
