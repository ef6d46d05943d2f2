#pragma once

// Peerweave Tor layer: the neighbours it ends when its runtime goes away.
// close_relay_sockets empties the card and mailbox relay socket registries
// (every socket then sends its "close"); reset_tor_for_page_load is the
// page-load reset used when no layer was made, and only logs that the
// service is absent.
//
// Thread-safety: any thread.

namespace vorn {

void reset_tor_for_page_load();
void close_relay_sockets();

} // namespace vorn
