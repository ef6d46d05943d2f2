#include "voice/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void attenuation_end() { log_absent_service("attenuation"); }
void attenuation_signal(bool) { log_absent_service("attenuation"); }
void start_attenuation(const shell::App&) { log_absent_service("attenuation"); }

} // namespace vorn
