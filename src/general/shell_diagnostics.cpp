#include "general/shell_diagnostics.h"

namespace vorn {

// Texts are valid UTF-8 by construction (probes decode lossily), so the
// replacement handler never changes a well-formed report.
std::string shell_diagnostics_pretty(const ShellDiagnostics& report) {
  return core::json_encode(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string shell_diagnostics_compact(const ShellDiagnostics& report) {
  return core::json_encode(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace vorn
