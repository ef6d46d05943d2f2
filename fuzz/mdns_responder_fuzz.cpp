// What the mDNS responder does with the packets it parses, with no socket:
// one responder for the whole run (its cache and waits carry over, as on a
// network), three live instances of ours, one sharing another's host, and a
// browse. Each input is a datagram from a sender its first byte picks (a
// neighbour on one of this machine's networks or a link-local one, from 5353
// or a legacy querier's port, or an address of no local network) after a
// step of the clock the second byte picks. Whatever comes, every packet the
// responder sends is at most 9000 bytes, parses again, and a reply to a
// legacy querier carries its id.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <vorn/core/clock.h>

#include "peerweave/direct_lan/mdns_packet.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace {

using namespace vorn::peerweave;
namespace asio = boost::asio;
using asio::ip::udp;

struct Local {
  std::optional<asio::ip::address_v4> v4;
  std::uint32_t v6_index = 0;
};

Local local_interfaces() {
  Local local;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return local;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (it->ifa_addr->sa_family == AF_INET && !local.v4) {
      asio::ip::address_v4::bytes_type b;
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(b.data(), &in->sin_addr, 4);
      local.v4 = asio::ip::address_v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6 && local.v6_index == 0) {
      local.v6_index = ::if_nametoindex(it->ifa_name);
    }
  }
  freeifaddrs(list);
  return local;
}

struct World {
  std::shared_ptr<vorn::core::ManualClock> clock = std::make_shared<vorn::core::ManualClock>();
  std::optional<std::uint16_t> legacy_id;  // the id a reply to a legacy querier must carry
  std::unique_ptr<OfflineMdnsResponder> mdns;
  Local local = local_interfaces();

  World() {
    mdns = make_offline_mdns_responder(clock, [this](std::span<const std::uint8_t> packet, const udp::endpoint& to) {
      if (packet.size() > kMaxMdnsMessage) std::abort();
      const auto parsed = parse_dns_message(packet);
      if (!parsed) std::abort();
      if (to.port() != 5353 && (!legacy_id || parsed->id != *legacy_id || !parsed->response)) std::abort();
    });
    const std::string type(kLanServiceType);
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    (void)mdns->responder().register_service({type, a, a + ".local.", 4600});
    (void)mdns->responder().register_service({type, b, b + ".local.", 4601});
    (void)mdns->responder().register_service({type, c, a + ".local.", 4602});  // on a's host
    (void)mdns->responder().browse(type, [](MdnsBrowseEvent) {});
    // Probed and announced: 0-250 ms, three probes 250 ms apart, two announcements.
    for (int i = 0; i < 40; ++i) {
      clock->advance(std::chrono::milliseconds(100));
      mdns->run_ready();
    }
  }
};

World& world() {
  static World* const w = new World();
  return *w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& w = world();
  const std::uint8_t pick = data[0];
  // A step of the clock first: 0, a few ms, or up to about four minutes (TTLs run out).
  const std::uint8_t step = data[1];
  if (step >= 0xf0) {
    w.clock->advance(std::chrono::seconds(step - 0xf0) * 16);
  } else if (step >= 0x80) {
    w.clock->advance(std::chrono::milliseconds(step - 0x80) * 8);
  }
  w.mdns->run_ready();
  const std::span<const std::uint8_t> datagram(data + 2, size - 2);

  udp::endpoint from;
  const std::uint16_t port = (pick & 1) ? static_cast<std::uint16_t>(40000 + (pick >> 4)) : 5353;
  switch ((pick >> 1) % 3) {
    case 0:
      if (w.local.v4) {
        auto bytes = w.local.v4->to_bytes();
        bytes[3] = static_cast<std::uint8_t>(bytes[3] ^ ((pick >> 3) | 1));
        from = udp::endpoint(asio::ip::address_v4(bytes), port);
        break;
      }
      [[fallthrough]];
    case 1: {
      asio::ip::address_v6::bytes_type bytes{};
      bytes[0] = 0xfe;
      bytes[1] = 0x80;
      bytes[15] = static_cast<std::uint8_t>(pick | 1);
      from = udp::endpoint(asio::ip::address_v6(bytes, w.local.v6_index), port);
      break;
    }
    default:
      from = udp::endpoint(asio::ip::make_address_v4("198.51.100.7"), port);
      break;
  }
  w.legacy_id.reset();
  if (port != 5353) {
    if (const auto parsed = parse_dns_message(datagram)) w.legacy_id = parsed->id;
  }
  w.mdns->take(datagram, from);
  return 0;
}
