#include "local_services/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void start_streamdeck_bridge(const shell::App&) { log_absent_service("stream deck bridge"); }
void obs_ingest_startup_task(const shell::App&) { log_absent_service("obs ingest"); }

} // namespace vorn
