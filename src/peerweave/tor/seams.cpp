#include "peerweave/tor/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void reset_tor_for_page_load() { log_absent_service("peerweave tor"); }
void close_relay_sockets() { log_absent_service("peerweave relay sockets"); }

} // namespace vorn
