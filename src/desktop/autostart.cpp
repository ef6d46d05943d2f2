#include "desktop/autostart.h"

#include <string_view>

#include "records/desktop_log.h"

namespace vorn {

namespace {

constexpr std::string_view kServiceMissingError = "not available in this build";

} // namespace

core::Expected<bool, std::string> autostart_is_enabled(const shell::App&) {
  log_absent_service("autostart");
  return false;
}

core::Expected<void, std::string> autostart_disable(const shell::App&) {
  return core::unexpected("autostart " + std::string(kServiceMissingError));
}

core::Expected<void, std::string> autostart_enable(const shell::App&) {
  return core::unexpected("autostart " + std::string(kServiceMissingError));
}

} // namespace vorn
