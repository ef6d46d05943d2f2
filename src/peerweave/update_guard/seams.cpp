#include "peerweave/update_guard/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void emit_service_changed(const shell::App&) { log_absent_service("peerweave service beacon"); }
void reset_update_policy() { log_absent_service("peerweave update guard"); }

} // namespace vorn
