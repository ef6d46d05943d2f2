#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace vorn::peerweave {

LanServiceSlot& lan_service_slot() {
  static LanServiceSlot slot(LanContext{&direct_layer(), nullptr, [] { return make_udp_mdns_responder(); }});
  return slot;
}

} // namespace vorn::peerweave
