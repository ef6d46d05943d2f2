#pragma once

// A one-shot mDNS look-up of a ".local" host name (RFC 6762 section 5.1):
// one question for its A record, sent to 224.0.0.251:5353 from each given
// local IPv4 address out of a port of our own, so responders answer by
// unicast; the first answer for the name whose address `acceptable` admits
// is taken. Used for the ".local" candidates of a "lan" link's peer.
//
// Thread-safety: any thread; blocks for at most `limit`.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace vorn::peerweave {

inline constexpr auto kMdnsHostLimit = std::chrono::milliseconds(400);

[[nodiscard]] std::optional<boost::asio::ip::address_v4> resolve_mdns_host(
    std::string_view name, const std::vector<boost::asio::ip::address_v4>& sources,
    const std::function<bool(const boost::asio::ip::address_v4&)>& acceptable,
    std::chrono::milliseconds limit = kMdnsHostLimit);

} // namespace vorn::peerweave
