#include "denoise/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void finish_deferred_uninstall(const shell::App&) { log_absent_service("maxine runtime"); }

} // namespace vorn
