#pragma once

// UPnP IGD: what the router says and how much of it we trust. The SSDP answer,
// the device description and the SOAP answers are outside input from any host
// on the LAN, so every reader here is strict: only URLs on the router's own
// IPv4 address over plain http are followed, XML with a DOCTYPE is refused (no
// entity expansion), and failures are "no result", never an error text.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peerweave/port_mapping/net_probe.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::string_view kSsdpAddress = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::size_t kSsdpReceiveBuffer = 2048;
inline constexpr std::size_t kMaxRouterUrlBytes = 768;
inline constexpr std::uint32_t kUpnpLeaseDuration = 120;

// The three WAN connection services, most preferred first.
inline constexpr std::string_view kWanServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// The router's WAN connection service.
struct Controller {
  std::string control;  // absolute http URL on the router's address
  std::string service;  // one of kWanServiceTypes
  bool operator==(const Controller&) const = default;
};

[[nodiscard]] bool is_wan_service_type(std::string_view service);

// The one M-SEARCH datagram (137 bytes) for an InternetGatewayDevice.
[[nodiscard]] std::string ssdp_search_request();

// http, host the router's IPv4 literal, no user name, password or fragment, a
// port absent or non-zero, at most 768 bytes.
[[nodiscard]] bool is_trusted_gateway_url(std::string_view url, Ipv4 router);

// The trusted LOCATION of an SSDP answer sent by `sender`; none otherwise.
[[nodiscard]] std::optional<std::string> parse_ssdp_answer(std::string_view datagram, Ipv4 sender);

// The preferred WAN service of a description fetched from `location`.
[[nodiscard]] std::optional<Controller> parse_device_description(std::string_view text, std::string_view location,
                                                                 Ipv4 router);

enum class EntryKind { absent, ours, foreign, unusable };
struct MappingEntryState {
  EntryKind kind = EntryKind::unusable;
  std::uint32_t lease_seconds = 0;  // for `ours`
  bool operator==(const MappingEntryState&) const = default;
};

// Judges a GetSpecificPortMappingEntry answer against what we asked for.
[[nodiscard]] MappingEntryState parse_mapping_entry_answer(unsigned status, std::string_view body, Ipv4 client,
                                                           std::uint16_t port, std::string_view description);

// The public external address of a 2xx GetExternalIPAddress answer.
[[nodiscard]] std::optional<Ipv4> parse_external_address_answer(unsigned status, std::string_view body);

// One-line SOAP 1.1 envelope around `u:<action>` with `arguments` inside.
[[nodiscard]] std::string soap_envelope(std::string_view service, std::string_view action,
                                        std::string_view arguments);
// The SOAPAction header value, double quotes included.
[[nodiscard]] std::string soap_action_header(std::string_view service, std::string_view action);

} // namespace vorn::peerweave::port_mapping
