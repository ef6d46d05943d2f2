#include "media_publish/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void stop_media_publish_on_reload(const shell::App&) { log_absent_service("media publishing"); }

} // namespace vorn
