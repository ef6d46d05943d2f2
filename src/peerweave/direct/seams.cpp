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

namespace {
std::atomic<void (*)()> lan_recheck{nullptr};
std::atomic<void (*)(const std::optional<std::string>&, const FriendRelayDevices&)> relay_apply{nullptr};
std::atomic<void (*)()> relay_stop{nullptr};
} // namespace

void install_friend_relay(void (*apply_policy)(const std::optional<std::string>&, const FriendRelayDevices&),
                          void (*stop)()) {
  relay_apply.store(apply_policy);
  relay_stop.store(stop);
}

void friend_relay_apply_policy(const std::optional<std::string>& account, const FriendRelayDevices& devices) {
  if (auto* apply = relay_apply.load()) return apply(account, devices);
  log_absent_service("peerweave friend relay");
}

void friend_relay_stop() {
  if (auto* stop = relay_stop.load()) return stop();
  log_absent_service("peerweave friend relay");
}

void install_lan_recheck(void (*recheck)()) { lan_recheck.store(recheck); }

void recheck_lan_service() {
  if (auto* recheck = lan_recheck.load()) return recheck();
  log_absent_service("peerweave lan");
}

} // namespace vorn
