/*
 * Builds the two functions a link task calls to be reached through a router: one probes the
 * kernel's network tables for the host address, the other asks the process's port mapper to map a
 * port on it. Either answers nullopt when there is nothing to offer, which leaves the link without
 * a mapped candidate.
 */
#include "peerweave/direct_links/link_port_mapping.h"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/port_mapping/controller.h"
#include "peerweave/port_mapping/net_probe.h"

namespace vorn::peerweave {

LinkPortMapping process_link_port_mapping(std::function<std::optional<std::filesystem::path>()> lease_dir) {
  LinkPortMapping mapping;
  mapping.host_address = []() -> std::optional<Ipv4> {
    port_mapping::KernelNetSnapshot net;
    const auto address = port_mapping::public_address_probe(net);
    if (!address) return std::nullopt;
    return address->to_bytes();
  };
  mapping.map = [lease_dir = std::move(lease_dir)](std::function<bool()> still_wanted, const Ipv4& address,
                                                   std::uint16_t port) -> std::optional<LinkMappedPort> {
    auto dir = lease_dir ? lease_dir() : std::nullopt;
    if (!dir) return std::nullopt;
    auto mapper = port_mapping::process_port_mapper();
    const port_mapping::SocketV4 local{port_mapping::Ipv4(address), port};
    // The mapper's coroutine runs on its own executor while this thread blocks on the future, so a
    // call from that executor's only thread would deadlock.
    auto mapped = boost::asio::co_spawn(mapper->executor(), mapper->map_port(std::move(dir), std::move(still_wanted), local),
                                        boost::asio::use_future)
                      .get();
    if (!mapped) return std::nullopt;
    LinkMappedPort out;
    out.external_address = mapped->external().address.to_bytes();
    out.external_port = mapped->external().port;
    // Reads the expiry before `mapped` is moved from below.
    out.unexpired = [expiry = mapped->expiry(), clock = std::make_shared<core::SteadyClock>()] {
      return port_mapping::deadline_not_reached(*expiry, *clock);
    };
    out.hold = std::make_shared<port_mapping::MappedPort>(std::move(*mapped));
    return out;
  };
  return mapping;
}

} // namespace vorn::peerweave
