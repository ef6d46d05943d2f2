#include "peerweave/direct/seams.h"

#include <atomic>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/port_mapping/controller.h"
#include "records/desktop_log.h"

namespace vorn {

std::optional<std::filesystem::path> port_leases_path(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value() / peerweave::port_mapping::kLeaseDirName;
}

void reset_account_links(std::optional<std::string_view> account) {
  peerweave::direct_layer().reset_account_links(account);
}

void port_lease_task(const std::filesystem::path& path) { peerweave::port_mapping::run_stale_lease_cleanup(path); }

void friend_relay_apply_policy(const std::optional<std::string>&,
                               const std::map<std::pair<std::string, std::string>, std::array<std::uint8_t, 32>>&) {
  log_absent_service("peerweave friend relay");
}

void friend_relay_stop() { log_absent_service("peerweave friend relay"); }

namespace {
std::atomic<void (*)()> lan_recheck{nullptr};
} // namespace

void install_lan_recheck(void (*recheck)()) { lan_recheck.store(recheck); }

void recheck_lan_service() {
  if (auto* recheck = lan_recheck.load()) return recheck();
  log_absent_service("peerweave lan");
}

} // namespace vorn
