#pragma once

// Our mDNS responder and browser over UDP 5353 on every interface (RFC 6762,
// RFC 6763): announces and withdraws DNS-SD instances, browses one service
// type and reports resolved and removed instances.
//
// Thread-safety: every member may be called from any thread.

#include <memory>

#include "peerweave/direct_lan/mdns_responder.h"

namespace vorn::peerweave {

// None when port 5353 cannot be opened.
[[nodiscard]] std::unique_ptr<MdnsResponder> make_udp_mdns_responder();

} // namespace vorn::peerweave
