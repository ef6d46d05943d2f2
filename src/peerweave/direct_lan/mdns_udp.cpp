#include "peerweave/direct_lan/mdns_udp.h"

namespace vorn::peerweave {

std::unique_ptr<MdnsResponder> make_udp_mdns_responder() { return nullptr; }

} // namespace vorn::peerweave
