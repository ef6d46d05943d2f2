#pragma once

// The "lan" route's rewrite of the peer's offer or answer and of its
// candidates: only host candidates on this machine's own networks stay, and
// a candidate published under an mDNS ".local" name is rewritten with the
// name's resolved address (or dropped when it does not resolve in time).
//
// Thread-safety: one context per link operation; not shared.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "peerweave/direct/addresses.h"

namespace vorn::peerweave {

// What the rewrite asks of the running LAN service for one link.
struct LanRewriteContext {
  // Whether the service still runs, is current and admits the link's peer.
  std::function<bool()> admitted;
  // Whether an address with a port lies in one of the service's interface networks.
  std::function<bool(const IpLiteral& address, std::uint16_t port)> address_in_interfaces;
  // The name's address for the port, within 400 ms, or none; asked only
  // when the policy lets the peer resolve (the service checks).
  std::function<std::optional<std::string>(std::string_view name, std::uint16_t port)> resolve;
  // Outcomes already known, by name.
  std::map<std::string, std::optional<std::string>, std::less<>> cache;
};

// The candidate text to keep, or none to drop it.
[[nodiscard]] std::optional<std::string> rewrite_lan_candidate(LanRewriteContext& context,
                                                               std::string_view candidate);
// The SDP with its candidate lines rewritten or dropped, "a=remote-candidates:"
// lines dropped and every line ended by CRLF; none when the route is no
// longer admitted at the end. The caller parses the result again.
[[nodiscard]] std::optional<std::string> rewrite_lan_sdp(LanRewriteContext& context, std::string_view sdp);

} // namespace vorn::peerweave
