#include "peerweave/update_guard/seams.h"

#include "peerweave/update_guard/guard.h"
#include "peerweave/update_guard/service_beacon.h"

namespace vorn {

void emit_service_changed(const shell::App& app) {
  peerweave::process_service_beacon().page_load(
      [&app] { (void)app.emit(peerweave::kServiceChangedEvent, nullptr); });
}

void reset_update_policy() {
  try {
    peerweave::process_update_guard().reset_update_policy();
  } catch (...) {
    // The lock is poisoned by now; the guard refuses from here on.
  }
}

} // namespace vorn
