/*
 * Implements the relay's view of the machine's network with the kernel's interface list and the
 * port_mapping module. The address queries read the system on each call and keep nothing in the
 * object, so a repeated call can see a changed network. Port mapping is handed to the process-wide
 * mapper, and the IPv6 filter is a free function that works on address bits alone.
 */
#include "peerweave/friend_relay/relay_network.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace vorn::peerweave::friend_relay {
namespace {

class KernelRelayNetwork final : public RelayNetwork {
 public:
  explicit KernelRelayNetwork(std::function<std::optional<std::filesystem::path>()> lease_dir)
      : lease_dir_(std::move(lease_dir)) {}

  std::optional<port_mapping::Ipv4> public_address_probe() override {
    port_mapping::KernelNetSnapshot net;
    return port_mapping::public_address_probe(net);
  }

  // A failed getifaddrs returns an empty list, so callers cannot tell it from a machine without
  // candidates.
  std::vector<boost::asio::ip::address_v6> global_ipv6_addresses() override {
    std::vector<boost::asio::ip::address_v6> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs may list an interface with a null address, so that test must come before the
      // family is read.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr, 16);
      boost::asio::ip::address_v6 address(bytes);
      if (is_ipv6_candidate(address)) out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
  }

  // The coroutine reads lease_dir_ through this object, which must therefore outlive it. The
  // directory is asked for at each mapping, not once at construction.
  boost::asio::awaitable<std::optional<port_mapping::MappedPort>> map_port(port_mapping::StillWanted still_wanted,
                                                                          port_mapping::SocketV4 local) override {
    auto mapper = port_mapping::process_port_mapper();
    auto pending = mapper->map_port(lease_dir_(), std::move(still_wanted), local);
    co_return co_await std::move(pending);
  }

 private:
  std::function<std::optional<std::filesystem::path>()> lease_dir_;
};

} // namespace

bool is_ipv6_candidate(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  const unsigned second = (unsigned{b[2]} << 8) | b[3];
  // Keeps the top three bits: a first group of 0x2600 masks to 0x2000 and passes, while 0xFE80
  // masks to 0xE000 and is refused.
  if ((first & 0xE000) != 0x2000) return false;
  if (first == 0x2002 || first == 0x3FFF) return false;
  if (first == 0x2001 && (second == 0 || second == 0x0DB8)) return false;
  return true;
}

RelayNetworkPtr make_kernel_relay_network(std::function<std::optional<std::filesystem::path>()> lease_dir) {
  return std::make_shared<KernelRelayNetwork>(std::move(lease_dir));
}

} // namespace vorn::peerweave::friend_relay
