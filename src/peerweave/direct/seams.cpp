#include "peerweave/direct/seams.h"

#include "peerweave/port_mapping/controller.h"
#include "records/desktop_log.h"

namespace vorn {

std::optional<std::filesystem::path> port_leases_path(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value() / peerweave::port_mapping::kLeaseDirName;
}

void reset_account_links(std::optional<std::string_view>) { log_absent_service("peerweave direct"); }
void port_lease_task(const std::filesystem::path& path) { peerweave::port_mapping::run_stale_lease_cleanup(path); }

} // namespace vorn
