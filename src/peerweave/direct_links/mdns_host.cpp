#include "peerweave/direct_links/mdns_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <vorn/core/text.h>
#include <vorn/core/unique_fd.h>

#include "peerweave/direct_lan/mdns_packet.h"

namespace vorn::peerweave {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint16_t kUnicastResponse = 0x8000;

std::string fqdn(std::string_view name) {
  std::string out = core::ascii_lowercase(name);
  if (!out.ends_with('.')) out += '.';
  return out;
}

} // namespace

std::optional<boost::asio::ip::address_v4> resolve_mdns_host(
    std::string_view name, const std::vector<boost::asio::ip::address_v4>& sources,
    const std::function<bool(const boost::asio::ip::address_v4&)>& acceptable, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto wanted = fqdn(name);
  if (!wanted.ends_with(".local.") || sources.empty()) return std::nullopt;
  core::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const int ttl = 255;
  (void)::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  DnsMessage query;
  query.questions.push_back({wanted, kDnsTypeA, static_cast<std::uint16_t>(kDnsClassIn | kUnicastResponse)});
  const auto packet = write_dns_message(query);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  group.sin_addr.s_addr = htonl(0xE00000FBu);  // 224.0.0.251
  bool sent = false;
  for (const auto& source : sources) {
    in_addr from{};
    from.s_addr = htonl(source.to_uint());
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0) continue;
    sent |= ::sendto(socket.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group) == static_cast<ssize_t>(packet.size());
  }
  if (!sent) return std::nullopt;

  std::array<std::uint8_t, kMaxMdnsPacket> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    const auto n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    const auto message = parse_dns_message(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!message || !message->response) continue;
    for (const auto& record : message->records) {
      if (record.type != kDnsTypeA || record.data.size() != 4 || fqdn(record.name) != wanted) continue;
      const boost::asio::ip::address_v4 address({record.data[0], record.data[1], record.data[2], record.data[3]});
      if (acceptable && acceptable(address)) return address;
    }
  }
}

} // namespace vorn::peerweave
