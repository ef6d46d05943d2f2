#include "peerweave/calls/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void close_all_call_media() { log_absent_service("peerweave call media"); }

} // namespace vorn
