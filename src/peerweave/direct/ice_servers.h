#pragma once

// The ICE servers of a link or call (`iceServers`, from the web interface)
// turned into the peer connection's configuration. Each URL is read as the
// URL "https://<rest>" is: a host, an optional port, the path "/" and at most
// the transport query; host literals are canonicalised once, so an
// IPv4-mapped IPv6 address is checked, and handed to the kit, as the IPv4
// address it is. No server may be this machine, a multicast group or the
// service's own domain; the friend relay takes one public TURN address over
// UDP, the LAN route none at all.
//
// Thread-safety: pure; any thread.

#include <string_view>
#include <vector>

#include <vorn/media_bindings/types.h>

#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxIceUrls = 4;
inline constexpr std::size_t kMaxIceCredentialBytes = 512;
inline constexpr std::size_t kMaxIceUrlRestBytes = 768;

// "Peerweave direct connection unavailable" for every refusal.
[[nodiscard]] SignalResult<media_bindings::RtcConfiguration> build_rtc_configuration(
    Route route, const std::vector<IceService>& servers, std::string_view service_domain);

} // namespace vorn::peerweave
