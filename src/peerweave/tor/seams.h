#pragma once

// Peerweave Tor layer: the neighbours it ends when its runtime goes away,
// standing in until they are built (the card and mailbox relay sockets), and the page-load reset used when no layer was made. Each
// logs that the service is absent and returns, so callers keep their order
// and every other step runs.
//
// Thread-safety: any thread.

namespace vorn {

void reset_tor_for_page_load();
void close_relay_sockets();

} // namespace vorn
