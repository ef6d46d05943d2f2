#pragma once

// Peerweave direct links and port mapping: the operations start-up, the shell
// hooks and the direct policy reach, standing in where a service is not built
// yet (the friend relay, the LAN service). Each stand-in logs that
// the service is absent and returns, so callers keep their order and every
// other step runs.
//
// Thread-safety: those taking the application run on the main thread; the
// others on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vorn/shell/app.h>

namespace vorn {

inline constexpr const char* kPortLeasesFileName = "peerweave-port-leases-v1";

// `peerweave-port-leases-v1` in the application data directory; none when the
// directory does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> port_leases_path(const shell::App& app);
// The process's direct layer: removes the policy, the mirrors and every link
// of `account` (all of them with none). Page load, secret clearing, endpoint
// rotation.
void reset_account_links(std::optional<std::string_view> account);
// Withdraws the router port mappings earlier runs left behind (once per
// process); blocks until that clean-up has run, at most about 4 s.
void port_lease_task(const std::filesystem::path& path);

// The admitted devices by (account, device), with their endpoint keys.
using FriendRelayDevices = std::map<std::pair<std::string, std::string>, std::array<std::uint8_t, 32>>;
// The friend relay: the devices it may serve (account none: stop serving), and
// stop. Called with the direct layer's lock held.
void friend_relay_apply_policy(const std::optional<std::string>& account, const FriendRelayDevices& devices);
void friend_relay_stop();
// The friend relay's two entry points, installed once by the module that runs it.
void install_friend_relay(void (*apply_policy)(const std::optional<std::string>&, const FriendRelayDevices&),
                          void (*stop)());
// Re-checks the running LAN service against the policy; after the lock.
void recheck_lan_service();
// The LAN service's re-check, installed once by the module that runs it.
void install_lan_recheck(void (*recheck)());

} // namespace vorn
