#include "desktop/global_keys/portal.h"

#include <mutex>

#include "desktop/global_keys/engine.h"

namespace vorn::global_keys {

namespace {

std::once_flag portal_once;

} // namespace

// No portal session is built into this host yet: the first start marks the
// portal unavailable, so requests answer kNoPortalText and the status shows
// backend "none".
void start_portal_session() {
  std::call_once(portal_once, [] { voice_keys().status_no_portal(); });
}

core::Expected<void, std::string> queue_portal_request(PortalKeysRequest) {
  start_portal_session();
  return core::unexpected(std::string(kNoPortalText));
}

void queue_portal_request_if_running(PortalKeysRequest) {}

} // namespace vorn::global_keys
