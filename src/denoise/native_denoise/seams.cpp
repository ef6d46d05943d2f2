/*
 * Logs the follow-up as absent and leaves the application untouched.
 */
#include "denoise/native_denoise/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void after_native_voice_stop(const shell::App&) { log_absent_service("main window follow-up"); }

} // namespace vorn
