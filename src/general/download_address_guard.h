#pragma once

// Which network addresses a page-given download URL may reach. The page names
// the URL freely, so without this a download could read the host's loopback
// services or machines of the local network and save their answers. The check
// runs on the address the HTTP client is about to connect to (after name
// resolution, for every redirect hop), so a name that resolves differently a
// second time cannot slip past it. Pure functions; any thread.

#include <sys/socket.h>

namespace vorn {

enum class DownloadAddressPolicy {
  public_only,     // the product: only globally routable unicast addresses
  allow_loopback,  // tests with a loopback server; private ranges stay refused
};

// True when `address` (AF_INET or AF_INET6) may be connected to under
// `policy`. Loopback, private, link-local, carrier-grade NAT, multicast,
// reserved and unspecified addresses are refused under `public_only`; an
// IPv4-mapped IPv6 address is judged by its IPv4 address, as are NAT64, 6to4
// and Teredo addresses by the IPv4 addresses they carry (always as public_only);
// documentation, discard-only and local-use NAT64 prefixes are refused.
[[nodiscard]] bool download_address_allowed(const sockaddr* address, socklen_t length,
                                            DownloadAddressPolicy policy);

} // namespace vorn
