#include "peerweave/tor/seams.h"

#include "peerweave/relay_frames/socket_registry.h"
#include "records/desktop_log.h"

namespace vorn {

void reset_tor_for_page_load() { log_absent_service("peerweave tor"); }
void close_relay_sockets() { peerweave::close_relay_socket_registries(); }

} // namespace vorn
